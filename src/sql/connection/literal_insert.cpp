#include "sql/connection/literal_insert.h"

#include <charconv>
#include <utility>

#include "sql/connection/cached_execution.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/dispatch/statement_kinds.h"
#include "sql/frontend/parse_statement.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return is_ascii_digit(c); }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip_white() {
    while (!at_end() && is_white(text_[pos_])) ++pos_;
  }
  // The keyword at the read position, in any case.
  bool keyword(std::string_view word) {
    if (text_.size() - pos_ < word.size() || !equals_ignoring_ascii_case(text_.substr(pos_, word.size()), word)) {
      return false;
    }
    pos_ += word.size();
    return true;
  }
  // A keyword not followed by an identifier character.
  bool word(std::string_view w) {
    const std::size_t start = pos_;
    if (!keyword(w)) return false;
    if (!at_end() && is_ident(text_[pos_])) {
      pos_ = start;
      return false;
    }
    return true;
  }
  bool expect(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void seek(std::size_t pos) { pos_ = pos; }

  std::optional<Value> literal() {
    const char c = peek();
    if (c == '\'') return string();
    if (c == '-' || is_digit(c)) return number();
    if (word("true")) return Value::boolean(true);
    if (word("false")) return Value::boolean(false);
    if (word("null")) return Value::null();
    return std::nullopt;
  }

 private:
  std::optional<Value> string() {
    ++pos_;
    std::string content;
    while (true) {
      if (at_end()) return std::nullopt;
      const char c = text_[pos_++];
      if (c != '\'') {
        content.push_back(c);
        continue;
      }
      if (peek() != '\'') break;
      content.push_back('\'');
      ++pos_;
    }
    if (!is_valid_utf8(content)) return std::nullopt;
    return Value::text(content);
  }

  std::optional<Value> number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!is_digit(peek())) return std::nullopt;
    while (is_digit(peek())) ++pos_;
    bool fractional = false;
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return std::nullopt;
      while (is_digit(peek())) ++pos_;
      fractional = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (fractional) {
      double value = 0;
      const auto [end, ec] = std::from_chars(first, last, value);
      if (ec != std::errc() || end != last) return std::nullopt;
      return Value::real(value);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return Value::integer(value);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The first "values" standing as a word, after `from`.
std::optional<std::size_t> find_values_word(std::string_view text, std::size_t from) {
  constexpr std::string_view kValues = "values";
  for (std::size_t i = from; i + kValues.size() <= text.size(); ++i) {
    if (!equals_ignoring_ascii_case(text.substr(i, kValues.size()), kValues)) continue;
    if (i > 0 && is_ident(text[i - 1])) continue;
    const std::size_t end = i + kValues.size();
    if (end < text.size() && is_ident(text[end])) continue;
    return end;
  }
  return std::nullopt;
}

bool reads_parameter_or_subquery(const Expr& expr) {
  bool parameter = false;
  contains_parameter(expr, parameter);
  return parameter || contains_subquery(expr);
}

}  // namespace

std::optional<LiteralInsert> match_literal_insert(std::string_view sql) {
  Reader reader(sql);
  if (!reader.keyword("insert") || !is_white(reader.peek())) return std::nullopt;
  reader.skip_white();
  if (!reader.keyword("into") || !is_white(reader.peek())) return std::nullopt;
  const auto values_end = find_values_word(sql, reader.pos());
  if (!values_end || *values_end == sql.size()) return std::nullopt;
  reader.seek(*values_end);
  reader.skip_white();
  if (!reader.expect('(')) return std::nullopt;
  LiteralInsert out;
  out.rewritten.assign(sql.substr(0, *values_end));
  out.rewritten += " (";
  while (true) {
    reader.skip_white();
    auto value = reader.literal();
    if (!value) return std::nullopt;
    out.values.push_back(std::move(*value));
    if (out.values.size() > 1) out.rewritten += ", ";
    out.rewritten += "$" + std::to_string(out.values.size());
    reader.skip_white();
    if (reader.expect(',')) continue;
    if (reader.expect(')')) break;
    return std::nullopt;
  }
  while (!reader.at_end()) {
    const char c = reader.peek();
    if (!is_white(c) && c != ';') return std::nullopt;
    reader.seek(reader.pos() + 1);
  }
  out.rewritten += ")";
  return out;
}

bool schema_requires_general_insert(const SchemaCache& schema) {
  for (const auto& [table, triggers] : schema.triggers()) {
    for (const TriggerDef& trigger : triggers) {
      if (trigger.enabled) return true;
    }
  }
  for (const auto& [name, table] : schema.tables()) {
    for (const ColumnDef& column : table.columns()) {
      for (const ExprPtr& expr : {column.default_expr, column.check_expr, column.generated_expr}) {
        if (expr && reads_parameter_or_subquery(*expr)) return true;
      }
    }
    for (const StoredCheckConstraint& check : table.check_constraints) {
      if (check.expr && reads_parameter_or_subquery(*check.expr)) return true;
    }
  }
  return false;
}

namespace {

// Whether a string literal of the text goes to an INTEGER, REAL, JSON or
// JSONB column (or to a table not found here). Bound as a parameter it would
// keep TEXT's rules, where written as a constant it takes the column's type,
// so such a text runs as written.
bool string_meets_typed_column(const SchemaCache& schema, const Statement& statement,
                               std::span<const Value> values) {
  const auto* insert = statement.get_if<InsertStmt>();
  if (insert == nullptr) return true;
  const TableSchema* table = nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].kind() != ValueKind::Text) continue;
    if (table == nullptr) table = schema.get_table(insert->table);
    if (table == nullptr) return true;
    std::optional<std::uint16_t> column;
    if (insert->columns.empty()) {
      if (i < table->columns().size()) column = static_cast<std::uint16_t>(i);
    } else if (i < insert->columns.size()) {
      column = table->find_column(insert->columns[i]);
    }
    if (!column || takes_untyped_text(table->columns()[*column].data_type.kind)) return true;
  }
  return false;
}

// Parses the rewritten text, decides its form and stores the entry; the
// statement when the parameterised form may run.
std::expected<SharedStatement, SqlError> cache_literal_insert(ConnectionState& state, std::string_view rewritten) {
  auto parsed = parse_statement(rewritten, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto statement = std::make_shared<const Statement>(std::move(*parsed));
  const bool general = schema_requires_general_insert(state.schema);
  state.statement_cache.put(rewritten, CacheEntry{statement, state.schema.generation(), count_parameters(*statement),
                                                  nullptr, general ? LiteralForm::Refused : LiteralForm::Allowed, false,
                                                  statement_mutates(*statement)});
  if (general) return SharedStatement();
  return statement;
}

StatementResult run_literal_insert(ConnectionState& state, core::Database& database, std::string_view sql,
                                   const LiteralInsert& insert) {
  SharedStatement statement;
  const std::uint64_t generation = state.schema.generation();
  CacheEntry* entry = state.statement_cache.find(insert.rewritten);
  NamesChecked names{entry != nullptr && entry->names_generation == generation};
  if (entry != nullptr && entry->generation == generation) {
    if (entry->literal_form == LiteralForm::Undetermined) {
      entry->literal_form = schema_requires_general_insert(state.schema) ? LiteralForm::Refused : LiteralForm::Allowed;
    }
    if (entry->literal_form == LiteralForm::Allowed) statement = entry->statement;
  } else {
    auto cached = cache_literal_insert(state, insert.rewritten);
    if (!cached) return std::unexpected(std::move(cached.error()));
    statement = std::move(*cached);
  }
  if (!statement || string_meets_typed_column(state.schema, *statement, insert.values)) {
    return execute_sql(state, database, sql, {});
  }
  const bool checked = names.done;
  StatementResult result = execute_statement(state, database, *statement, insert.values, &names);
  if (names.done && !checked) {
    entry = state.statement_cache.find(insert.rewritten);
    if (entry != nullptr && entry->statement == statement) entry->names_generation = generation;
  }
  return result;
}

}  // namespace

StatementResult run_literal_insert_text(ConnectionState& state, core::Database& database, std::string_view sql,
                                        const LiteralInsert& insert) {
  auto prepared = prepare_cached(state, insert.rewritten);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto inner = [&] { return run_literal_insert(state, database, sql, insert); };
  return execute_in_chosen_transaction(state, database, *prepared->statement, inner, prepared->mutates);
}

}  // namespace roz::sql
