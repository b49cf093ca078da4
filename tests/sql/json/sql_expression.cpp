#include "sql_expression.h"

#include <gtest/gtest.h>

#include "sql/eval/evaluator.h"
#include "sql/frontend/parse_statement.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"
#include "sql/types/display.h"

namespace roz::sql::json::testing {

std::expected<Value, SqlError> eval_sql(std::string_view expression, const CancelFlag* token) {
  auto statement = parse_statement("SELECT " + std::string(expression), false);
  if (!statement) return std::unexpected(statement.error());
  const auto* query = statement->get_if<SelectQuery>();
  const auto* select = query != nullptr ? query->body.get_if<SelectStmt>() : nullptr;
  if (select == nullptr || select->columns.size() != 1) return std::unexpected(SqlError::plan("not one expression"));
  const auto* item = select->columns[0].get_if<SelectColumn::ExprItem>();
  if (item == nullptr) return std::unexpected(SqlError::plan("not an expression"));
  EvalContext context;
  context.cancel = token;
  return evaluate(item->expr, context);
}

std::string canonical_json(std::string_view text) {
  auto doc = parse_json_text(text);
  return doc ? to_json_text(*doc) : std::string(text);
}

std::string spell(const std::expected<Value, SqlError>& result) {
  if (!result) return "ERROR " + result.error().message();
  const Value& v = *result;
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Boolean: return v.as_boolean() ? "boolean true" : "boolean false";
    case ValueKind::Integer: return "integer " + format_value(v);
    case ValueKind::Text: return "text " + std::string(v.as_text());
    case ValueKind::Json: return "json " + canonical_json(v.as_text());
    case ValueKind::Jsonb: {
      auto doc = decode_jsonb_document(v.as_bytes());
      return doc ? "jsonb " + to_json_text(*doc) : "jsonb <damaged>";
    }
    default: return std::string(sql_type_name(v.kind())) + " " + format_value(v);
  }
}

namespace {

std::string expected_form(const std::string& expected) {
  for (const char* prefix : {"json ", "jsonb "}) {
    const std::string p(prefix);
    if (expected.starts_with(p)) return p + canonical_json(expected.substr(p.size()));
  }
  return expected;
}

}  // namespace

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(spell(eval_sql(c.sql)), expected_form(c.expected)) << c.sql;
}

}  // namespace roz::sql::json::testing
