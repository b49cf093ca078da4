#include "sql/executor/from/table_functions.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/json_table.h"
#include "sql/executor/from/set_returning_functions.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_render.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"
#include "sql/types/cast.h"

namespace roz::sql {

namespace {

std::expected<Value, SqlError> constant(const Expr& expr, const json::CancelFlag* cancel) {
  EvalContext context;
  context.cancel = cancel;
  return evaluate(expr, context);
}

std::expected<std::vector<Value>, SqlError> constant_arguments(std::span<const Expr> args,
                                                               const json::CancelFlag* cancel) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel, i));
    ROZ_EX_TRY(v, constant(args[i], cancel));
    out.push_back(std::move(v));
  }
  return out;
}

bool is_populate(std::string_view upper) {
  return upper == "JSONB_POPULATE_RECORD" || upper == "JSONB_POPULATE_RECORDSET";
}

// The table a populate call's first argument names.
std::expected<const TableSchema*, SqlError> populate_table(const SchemaCache& schema, const std::string& upper,
                                                           std::span<const Expr> args) {
  if (args.size() != 2) {
    return std::unexpected(SqlError::invalid_value(upper + " requires 2 arguments: NULL::table_type, jsonb"));
  }
  const auto* typed = args[0].get_if<Expr::TypedNullRecord>();
  if (typed == nullptr) {
    return std::unexpected(SqlError::invalid_value(upper + ": first argument must be NULL::table_type"));
  }
  const TableSchema* table = schema.get_table(ascii_lower(typed->type_name));
  if (table == nullptr) {
    return std::unexpected(SqlError::table_not_found("row type '" + typed->type_name + "' (used in " + upper + ")"));
  }
  return table;
}

std::vector<std::string> column_names(const TableSchema& table) {
  std::vector<std::string> out;
  for (const ColumnDef& c : table.columns()) out.push_back(c.name);
  return out;
}

std::expected<QueryResult, SqlError> populate(const SchemaCache& schema, const std::string& upper,
                                              std::span<const Expr> args, const json::CancelFlag* cancel) {
  ROZ_EX_TRY(table, populate_table(schema, upper, args));
  ROZ_EX_TRY(document, constant(args[1], cancel));
  QueryResult out;
  out.columns = column_names(*table);
  if (document.is_null()) return out;
  ROZ_EX_CHECK(check_cancel(cancel));
  json::CancelPoll poll(cancel);
  ROZ_EX_TRY(value, json::value_to_json(document, poll));
  ROZ_EX_CHECK(check_cancel(cancel));
  if (upper == "JSONB_POPULATE_RECORD") {
    if (!value.is_object()) return std::unexpected(SqlError::invalid_value("jsonb_populate_record requires JSON object"));
    ROZ_EX_TRY(row, populate_record_row(value.as_object(), *table, cancel));
    out.rows.push_back(std::move(row));
    return out;
  }
  if (!value.is_array()) return std::unexpected(SqlError::invalid_value("jsonb_populate_recordset requires JSON array"));
  const json::JsonArray& elements = value.as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel, i));
    if (!elements[i].is_object()) {
      return std::unexpected(SqlError::invalid_value("jsonb_populate_recordset array elements must be objects"));
    }
    ROZ_EX_TRY(row, populate_record_row(elements[i].as_object(), *table, cancel));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// A JSON number as an Integer when its text is one, else a finite Real,
// else NULL.
Value number_value(const std::string& text) {
  std::int64_t i = 0;
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  if (auto [p, ec] = std::from_chars(begin, end, i); ec == std::errc() && p == end) return Value::integer(i);
  double d = 0;
  if (auto [p, ec] = std::from_chars(text.data(), end, d); ec == std::errc() && p == end && std::isfinite(d)) {
    return Value::real(d);
  }
  return Value::null();
}

}  // namespace

std::expected<Row, SqlError> populate_record_row(const json::JsonObject& object, const TableSchema& table,
                                                 const json::CancelFlag* cancel) {
  Row row;
  const auto columns = table.columns();
  row.reserve(columns.size());
  json::CancelPoll poll(cancel);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) ROZ_EX_CHECK(check_cancel_at(cancel, i));
    const ColumnDef& column = columns[i];
    const json::JsonValue* member = object.find(column.name);
    if (member == nullptr || member->is_null()) {
      row.emplace_back();
      continue;
    }
    const ValueKind kind = column.data_type.kind;
    if (kind == ValueKind::Text && member->is_string()) {
      ROZ_EX_TRY(text, json::lift(json::json_string_from_bytes(member->as_string(), poll)));
      row.push_back(Value::text(text));
      continue;
    }
    if (kind == ValueKind::Json || kind == ValueKind::Jsonb) {
      ROZ_EX_TRY(v, json::json_to_sql_value_cancellable(*member, column.data_type, poll));
      row.push_back(std::move(v));
      continue;
    }
    ROZ_EX_CHECK(check_cancel(cancel));
    Value plain;
    switch (member->kind()) {
      case json::JsonValue::Kind::Bool: plain = Value::boolean(member->as_bool()); break;
      case json::JsonValue::Kind::Number: plain = number_value(member->number_text()); break;
      case json::JsonValue::Kind::String: plain = Value::text(member->as_string()); break;
      default: {
        ROZ_EX_TRY(text, json::lift(json::render_json(*member, false, poll)));
        plain = Value::text(text);
      }
    }
    ROZ_EX_TRY(cast, cast_value(plain, column.data_type));
    row.push_back(std::move(cast));
  }
  return row;
}

std::expected<std::vector<std::string>, SqlError> table_function_columns(const SchemaCache& schema,
                                                                         std::string_view name,
                                                                         std::span<const Expr> args,
                                                                         const json::CancelFlag* cancel) {
  const std::string upper = ascii_upper(name);
  if (is_populate(upper)) {
    if (args.empty() || !args[0].is<Expr::TypedNullRecord>()) {
      return std::unexpected(SqlError::invalid_value(std::string(name) + ": first argument must be NULL::table_type"));
    }
    const std::string& type = args[0].as<Expr::TypedNullRecord>().type_name;
    const TableSchema* table = schema.get_table(ascii_lower(type));
    if (table == nullptr) return std::unexpected(SqlError::table_not_found(type));
    return column_names(*table);
  }
  const Value null_argument[] = {Value::null()};
  ROZ_EX_TRY(result, execute_set_returning_function(name, null_argument, cancel));
  return std::move(result.columns);
}

std::expected<std::optional<DerivedSources>, SqlError> execute_table_function(const SchemaCache& schema,
                                                                              const SelectStmt& stmt,
                                                                              const CteBindings& ctes,
                                                                              const json::CancelFlag* cancel) {
  QueryResult result;
  std::string alias;
  if (stmt.from_args) {
    const std::string upper = ascii_upper(stmt.from);
    const std::span<const Expr> args = *stmt.from_args;
    if (is_populate(upper)) {
      ROZ_EX_TRY(rows, populate(schema, upper, args, cancel));
      result = std::move(rows);
    } else if (is_set_returning_function(upper)) {
      ROZ_EX_TRY(values, constant_arguments(args, cancel));
      ROZ_EX_TRY(rows, execute_set_returning_function(stmt.from, values, cancel));
      result = std::move(rows);
    } else if (!args.empty()) {
      return std::unexpected(SqlError::unsupported("table function: " + stmt.from));
    } else if (!stmt.from_json_table) {
      return std::optional<DerivedSources>();
    }
    alias = stmt.from_alias.value_or(ascii_lower(stmt.from));
  }
  if (alias.empty()) {
    if (!stmt.from_json_table) return std::optional<DerivedSources>();
    ROZ_EX_TRY(rows, execute_json_table(*stmt.from_json_table, cancel));
    result = std::move(rows);
    alias = stmt.from_alias.value_or(stmt.from);
  }
  auto set = std::make_shared<RowSet>();
  set->collations.assign(result.columns.size(), 0);
  set->columns = std::move(result.columns);
  set->rows = std::move(result.rows);
  DerivedSources out{deep_copy(stmt), ctes};
  const std::string hidden = hidden_source_name(0);
  out.ctes.insert(hidden, std::move(set));
  out.stmt.from = hidden;
  out.stmt.from_alias = std::move(alias);
  out.stmt.from_args.reset();
  out.stmt.from_json_table.reset();
  return std::optional<DerivedSources>(std::move(out));
}

}  // namespace roz::sql
