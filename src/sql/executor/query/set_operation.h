// Set operations: UNION, INTERSECT and EXCEPT, each with or without ALL, over
// the fully materialised results of their two operands, followed by the
// compound's own ORDER BY, OFFSET and LIMIT.
//
// Rows are compared by hash under the output collations, which are those of
// the left operand (derived from its query, result_schema.h): NULLs are equal,
// 1 and 1.0 are equal, and text compares under the left column's collation
// whatever the right side says. The output keeps input order, left rows
// first: UNION keeps each distinct row at its first occurrence; INTERSECT and
// EXCEPT keep each distinct qualifying left row once, at its first
// occurrence; INTERSECT ALL keeps the first min(m, n) occurrences of a row
// that the left has m and the right n times, EXCEPT ALL those after the
// first n. Nothing is sorted without ORDER BY, which is then a stable sort
// over the left column names. The output names are the left operand's. The
// inputs are consumed; rows move to the output and only the rows kept in a
// set are copied. The token is read at the start, every 256 rows of every
// loop and at the end.
#pragma once

#include <expected>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/query_result.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/query.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> execute_set_operation(const SchemaCache& schema, const CteBindings& ctes,
                                                           const CompoundSelect& compound, QueryResult left,
                                                           QueryResult right, const json::CancelFlag* token);

}  // namespace roz::sql
