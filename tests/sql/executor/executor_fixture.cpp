#include "executor_fixture.h"

#include <gtest/gtest.h>

#include "sql/eval/evaluator.h"
#include "sql/frontend/parse_statement.h"
#include "sql/types/display.h"

namespace roz::sql::testing {

ColumnDef column(std::string name, Collation collation, DataType type) {
  ColumnDef c;
  c.name = std::move(name);
  c.collation = collation;
  c.data_type = type;
  return c;
}

std::vector<ColumnDef> numbered(std::vector<ColumnDef> columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<std::uint16_t>(i);
  return columns;
}

std::vector<ColumnDef> columns(std::initializer_list<std::string_view> names) {
  std::vector<ColumnDef> out;
  for (std::string_view name : names) out.push_back(column(std::string(name)));
  return numbered(std::move(out));
}

SelectStmt select_of(std::string_view sql) {
  auto statement = parse_statement(sql, false);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().message();
    return {};
  }
  auto* query = statement->get_if<SelectQuery>();
  auto* select = query != nullptr ? query->body.get_if<SelectStmt>() : nullptr;
  if (select == nullptr) {
    ADD_FAILURE() << sql << ": not one SELECT";
    return {};
  }
  return std::move(*select);
}

Row row_of(std::string_view expressions) {
  SelectStmt select = select_of("SELECT " + std::string(expressions));
  Row row;
  for (const SelectColumn& item : select.columns) {
    auto value = evaluate(item.as<SelectColumn::ExprItem>().expr, EvalContext{});
    if (!value) {
      ADD_FAILURE() << expressions << ": " << value.error().message();
      return row;
    }
    row.push_back(std::move(*value));
  }
  return row;
}

std::vector<Row> rows_of(std::initializer_list<std::string_view> rows) {
  std::vector<Row> out;
  for (std::string_view r : rows) out.push_back(row_of(r));
  return out;
}

std::string show(const Value& value) {
  if (value.is_null()) return "NULL";
  if (value.kind() == ValueKind::Text) return "'" + std::string(value.as_text()) + "'";
  return format_value(value);
}

std::string show(const std::vector<Row>& rows) {
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += "; ";
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      if (i > 0) out += ", ";
      out += show(rows[r][i]);
    }
  }
  return out;
}

std::string show(const QueryResult& result) {
  std::string out;
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += result.columns[i];
  }
  return out + ": " + show(result.rows);
}

std::string show(const std::expected<QueryResult, SqlError>& result) {
  if (!result) return "ERROR " + result.error().message();
  return show(*result);
}

}  // namespace roz::sql::testing
