#include "sql/connection/literal_where.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "sql/connection/cached_execution.h"
#include "sql/connection/literal_insert.h"
#include "sql/planner/cached_write.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_part(char c) { return is_name_start(c) || is_ascii_digit(c); }
// A byte that may continue a word of the tokenizer's ("$" and non-ASCII
// bytes included), for finding whole words.
bool continues_word(char c) { return is_name_part(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

bool word_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size() || !equals_ignoring_ascii_case(text.substr(pos, word.size()), word)) {
    return false;
  }
  if (pos > 0 && continues_word(text[pos - 1])) return false;
  const std::size_t end = pos + word.size();
  return end == text.size() || !continues_word(text[end]);
}

// Where the last WHERE outside parentheses ends, in text that holds no
// quote, placeholder, comment or ";"; none otherwise.
std::optional<std::size_t> top_level_where_end(std::string_view text) {
  std::optional<std::size_t> found;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\'':
      case '"':
      case '`':
      case '$':
      case ';': return std::nullopt;
      case '-':
      case '/':
        if (i + 1 < text.size() && text[i + 1] == (c == '-' ? '-' : '*')) return std::nullopt;
        break;
      case '(': ++depth; break;
      case ')':
        if (--depth < 0) return std::nullopt;
        break;
      default:
        if (depth == 0 && (c == 'w' || c == 'W') && word_at(text, i, "where")) found = i + 5;
        break;
    }
  }
  if (depth != 0) return std::nullopt;
  return found;
}

void append_placeholder(std::string& text, std::size_t number) {
  char digits[24];
  digits[0] = '$';
  const auto end = std::to_chars(digits + 1, digits + sizeof digits, number).ptr;
  text.append(digits, end);
}

// Reads `name [. name] OP integer [AND ...]` to the end of `text`, OP one
// of =, <, <=, >, >=.
class TailReader {
 public:
  TailReader(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  bool read(LiteralWhere& out) {
    std::size_t copied = 0;
    while (true) {
      skip_white();
      if (!name()) return false;
      if (peek() == '.') {
        ++pos_;
        if (!name()) return false;
      }
      skip_white();
      if (!comparison()) return false;
      skip_white();
      const std::size_t start = pos_;
      auto value = integer();
      if (!value) return false;
      out.rewritten.append(text_.substr(copied, start - copied));
      out.values.push_back(Value::integer(*value));
      append_placeholder(out.rewritten, out.values.size());
      copied = pos_;
      skip_white();
      if (pos_ == text_.size()) break;
      if (!word_at(text_, pos_, "and")) return false;
      pos_ += 3;
    }
    out.rewritten.append(text_.substr(copied));
    return true;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // =, <, <=, > or >=; "==", "=>", "<>", "<=>", "<<" and ">>" are other
  // operators.
  bool comparison() {
    const char first = peek();
    if (first != '=' && first != '<' && first != '>') return false;
    ++pos_;
    if (first == '=') return peek() != '=' && peek() != '>';
    if (peek() == '=') {
      ++pos_;
      return first == '>' || peek() != '>';
    }
    return peek() != first && (first == '>' || peek() != '>');
  }
  void skip_white() {
    while (pos_ < text_.size() && is_white(text_[pos_])) ++pos_;
  }
  bool name() {
    if (!is_name_start(peek())) return false;
    while (is_name_part(peek())) ++pos_;
    return !continues_word(peek());
  }
  // A decimal integer the parser reads as the same INTEGER: no leading
  // zero, a magnitude within int64 (the parser negates a positive literal),
  // not followed by anything that would make it another number or a word.
  std::optional<std::int64_t> integer() {
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const std::size_t start = pos_;
    if (!is_ascii_digit(peek())) return std::nullopt;
    if (peek() == '0' && pos_ + 1 < text_.size() && is_ascii_digit(text_[pos_ + 1])) return std::nullopt;
    std::uint64_t magnitude = 0;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    while (is_ascii_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (magnitude > (kMax - digit) / 10) return std::nullopt;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    if (pos_ == start || peek() == '.' || continues_word(peek())) return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
  }

  std::string_view text_;
  std::size_t pos_;
};

// The one stored table a plain SELECT reads or an UPDATE or DELETE writes,
// with its WHERE; a null table for any other shape.
std::pair<const TableSchema*, const Expr*> target_of(const SchemaCache& schema, const Statement& statement) {
  std::string_view name;
  const std::optional<Expr>* where = nullptr;
  if (const auto* query = statement.get_if<SelectQuery>()) {
    const auto* select = query->ctes.empty() ? query->body.get_if<SelectStmt>() : nullptr;
    if (select == nullptr || select->from.empty() || select->from_subquery || select->from_args ||
        select->from_json_table || !select->joins.empty()) {
      return {nullptr, nullptr};
    }
    name = select->from;
    where = &select->where_clause;
  } else if (const auto* update = statement.get_if<UpdateStmt>()) {
    name = update->table;
    where = &update->where_clause;
  } else if (const auto* del = statement.get_if<DeleteStmt>()) {
    name = del->table;
    where = &del->where_clause;
  }
  if (where == nullptr || !where->has_value()) return {nullptr, nullptr};
  return {stored_table_named(schema, name), &**where};
}

// Every conjunct compares (=, <, <=, >, >=) an INTEGER column of `table`
// with a placeholder.
bool compares_integer_columns(const TableSchema& table, const Expr& where) {
  const auto* op = where.get_if<Expr::BinaryOp>();
  if (op == nullptr) return false;
  if (op->op == BinOp::And) {
    return compares_integer_columns(table, *op->left) && compares_integer_columns(table, *op->right);
  }
  if (op->op != BinOp::Eq && op->op != BinOp::Lt && op->op != BinOp::LtEq && op->op != BinOp::Gt &&
      op->op != BinOp::GtEq) {
    return false;
  }
  const Expr* column = op->left.get();
  const Expr* other = op->right.get();
  if (column->get_if<Expr::Parameter>() != nullptr) std::swap(column, other);
  if (other->get_if<Expr::Parameter>() == nullptr) return false;
  std::optional<std::uint16_t> position;
  if (const auto* plain = column->get_if<Expr::Column>()) {
    position = table.find_column(plain->name);
  } else if (const auto* qualified = column->get_if<Expr::QualifiedColumn>()) {
    position = table.find_column(qualified->column);
  }
  return position && table.columns()[*position].data_type.kind == ValueKind::Integer;
}

bool parameters_stand_for_literals(const SchemaCache& schema, const Statement& statement) {
  const auto [table, where] = target_of(schema, statement);
  return table != nullptr && compares_integer_columns(*table, *where) && !schema_requires_general_insert(schema);
}

}  // namespace

bool match_literal_where(std::string_view sql, LiteralWhere& out) {
  const bool starts = (word_at(sql, 0, "select") || word_at(sql, 0, "update") || word_at(sql, 0, "delete")) &&
                      sql.size() > 6 && is_white(sql[6]);
  if (!starts) return false;
  std::size_t end = sql.size();
  while (end > 0 && (is_white(sql[end - 1]) || sql[end - 1] == ';')) --end;
  const std::string_view body = sql.substr(0, end);
  const auto where_end = top_level_where_end(body);
  if (!where_end) return false;
  out.rewritten.clear();
  out.values.clear();
  if (!TailReader(body, *where_end).read(out)) return false;
  out.rewritten.append(sql.substr(end));
  return true;
}

std::optional<LiteralWhere> match_literal_where(std::string_view sql) {
  LiteralWhere out;
  if (!match_literal_where(sql, out)) return std::nullopt;
  return out;
}

StatementResult run_literal_where_text(ConnectionState& state, core::Database& database, std::string_view sql,
                                       const LiteralWhere& match) {
  auto prepared = prepare_cached(state, match.rewritten);
  if (!prepared) return execute_sql(state, database, sql, {});
  // Decided once the transaction has refreshed the schema the run will see.
  auto inner = [&]() -> StatementResult {
    CacheEntry* entry = state.statement_cache.find(match.rewritten);
    if (entry == nullptr || entry->generation != state.schema.generation()) {
      return execute_sql(state, database, sql, {});
    }
    if (entry->literal_form == LiteralForm::Undetermined) {
      entry->literal_form =
          parameters_stand_for_literals(state.schema, *entry->statement) ? LiteralForm::Allowed : LiteralForm::Refused;
    }
    if (entry->literal_form != LiteralForm::Allowed) return execute_sql(state, database, sql, {});
    return execute_sql(state, database, match.rewritten, match.values);
  };
  return execute_in_chosen_transaction(state, database, *prepared->statement, inner, prepared->mutates);
}

}  // namespace roz::sql
