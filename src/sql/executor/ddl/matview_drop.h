// DROP MATERIALIZED VIEW and the dependency scan behind it.
//
// A view or another materialised view depends on a materialised view when
// its stored query reads it as a relation: the parsed query's FROM items,
// JOIN items and the relations of every subquery and derived table, a name
// bound by an enclosing WITH not counting. Dependents refuse the drop unless
// CASCADE is given; then dependent views are dropped and dependent
// materialised views dropped the same way, recursively (only direct
// dependents of a view being dropped are followed: a view over a dependent
// view is left, as DROP VIEW leaves it). The backing table goes through
// DROP TABLE (its rows, index trees, ANN segment, triggers, `_schema` row),
// which still refuses when another table's foreign key references it; a
// backing table already gone is no error. The statement takes no savepoint:
// a failure leaves what the steps before it did to the connection's handling
// of a failed statement.
#pragma once

#include <expected>
#include <string_view>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/ddl.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_drop_matview(DdlContext& ctx, const DropMatviewStmt& stmt);

// Whether the query reads the relation `lowered` (an ASCII-lower-cased
// name); a name is compared whole and lower-cased.
bool query_reads_relation(const SelectQuery& query, std::string_view lowered);

// The same for stored SQL text; a text that does not parse as one SELECT
// reads nothing.
bool sql_reads_relation(std::string_view sql, std::string_view lowered);

}  // namespace roz::sql
