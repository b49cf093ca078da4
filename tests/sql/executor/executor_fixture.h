// Inputs and spellings for the executor's tests: column lists, rows written
// as SQL literals, statements parsed by the front end, and one compact text
// for rows, results and errors so that tables of cases read at a glance.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::testing {

ColumnDef column(std::string name, Collation collation = Collation::Binary, DataType type = ValueKind::Null);
std::vector<ColumnDef> columns(std::initializer_list<std::string_view> names);
// The columns with positions 0, 1, 2, ...
std::vector<ColumnDef> numbered(std::vector<ColumnDef> columns);

// One row from a comma-separated list of SQL expressions: "1, 'x', NULL".
Row row_of(std::string_view expressions);
std::vector<Row> rows_of(std::initializer_list<std::string_view> rows);

// The one SELECT of a statement text; a test failure when it is not one.
SelectStmt select_of(std::string_view sql);

// Values by their display text, NULL as NULL, text in single quotes; values
// joined by ", ", rows by "; ".
std::string show(const Value& value);
std::string show(const std::vector<Row>& rows);
// "a, b: 1, 2; 3, 4".
std::string show(const QueryResult& result);
// The rows, or "ERROR <message>".
std::string show(const std::expected<QueryResult, SqlError>& result);

}  // namespace roz::sql::testing
