#include "sql/eval/volatility.h"

#include <array>

#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

constexpr std::array<std::string_view, 12> kVolatileNames = {
    "NOW",          "RAND",         "RANDOM",          "LOCALTIME",       "LOCALTIMESTAMP",      "CURRENT_DATE",
    "CURRENT_TIME", "CURRENT_TIMESTAMP", "CLOCK_TIMESTAMP", "STATEMENT_TIMESTAMP", "TRANSACTION_TIMESTAMP",
    "AT_TIMEZONE"};

bool is_now_literal(const Expr& arg) {
  const auto* literal = arg.get_if<Expr::Literal>();
  if (literal == nullptr || literal->value.kind() != ValueKind::Text) return false;
  const std::string_view text = trim_unicode_whitespace(literal->value.as_text());
  if (text.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != "now"[i]) return false;
  }
  return true;
}

template <class T>
void search(const T& root, std::optional<std::string>& result) {
  if (result) return;
  walk_exprs(root, [&result](const Expr& e) {
    const auto* call = e.get_if<Expr::Function>();
    if (call == nullptr || !is_volatile_call(ascii_upper(call->name), call->args)) return WalkAction::Continue;
    result = call->name;
    return WalkAction::Stop;
  });
}

void search_returning(const std::optional<std::vector<SelectColumn>>& returning, std::optional<std::string>& result) {
  if (!returning) return;
  for (const SelectColumn& item : *returning) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) search(e->expr, result);
  }
}

void search_assignments(const std::vector<Assignment>& assignments, std::optional<std::string>& result) {
  for (const Assignment& a : assignments) search(a.value, result);
}

void search_where(const std::optional<Expr>& where, std::optional<std::string>& result) {
  if (where) search(*where, result);
}

}  // namespace

bool is_volatile_function(std::string_view upper_name, std::size_t arg_count) {
  if (upper_name == "AGE") return arg_count == 1;
  for (std::string_view name : kVolatileNames) {
    if (name == upper_name) return true;
  }
  return false;
}

bool is_volatile_call(std::string_view upper_name, std::span<const Expr> args) {
  if (is_volatile_function(upper_name, args.size())) return true;
  if (upper_name == "DATE" || upper_name == "TIME" || upper_name == "DATETIME") {
    return args.empty() || is_now_literal(args.front());
  }
  return false;
}

std::optional<std::string> find_volatile_call(const Expr& expr) {
  std::optional<std::string> result;
  search(expr, result);
  return result;
}

void find_volatile_call_in_statement(const Statement& statement, std::optional<std::string>& result) {
  const Statement* s = &statement;
  while (const auto* explain = s->get_if<Statement::Explain>()) {
    if (!explain->inner) return;
    s = explain->inner.get();
  }
  if (const auto* insert = s->get_if<InsertStmt>()) {
    search_returning(insert->returning, result);
    if (const auto* values = insert->source.get_if<InsertSource::Values>()) {
      for (const auto& row : values->rows) {
        for (const Expr& e : row) search(e, result);
      }
    } else if (const auto* query = insert->source.get_if<SelectQuery>()) {
      search(*query, result);
    }
    if (insert->on_conflict) {
      if (const auto* update = insert->on_conflict->action.get_if<ConflictAction::DoUpdate>()) {
        search_assignments(update->assignments, result);
        search_where(update->where_clause, result);
      }
    }
  } else if (const auto* select = s->get_if<SelectQuery>()) {
    search(*select, result);
  } else if (const auto* update = s->get_if<UpdateStmt>()) {
    search_returning(update->returning, result);
    search_assignments(update->assignments, result);
    search_where(update->where_clause, result);
  } else if (const auto* del = s->get_if<DeleteStmt>()) {
    search_returning(del->returning, result);
    search_where(del->where_clause, result);
  }
}

}  // namespace roz::sql
