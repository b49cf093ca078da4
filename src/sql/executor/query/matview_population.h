// The refusal of reads of a materialized view that was created WITH NO DATA
// and has not been refreshed since: such a view has no rows to show, not an
// empty set of them, so every statement that reads it fails with
// "materialized view \"{name}\" has not been populated".
//
// The check runs before a statement does and looks at every table name the
// statement reads: FROM and JOIN items at every level (set-operation arms,
// derived tables, common table expressions, subqueries in expressions), the
// source of INSERT ... SELECT and of CREATE MATERIALIZED VIEW, and the bodies
// of the views named (each once). A name a common table expression of the
// statement defines is not a table. Plain EXPLAIN reads nothing; EXPLAIN
// ANALYZE reads what its statement reads. The common case, a schema without
// such a view, costs one pass over the materialized views.
#pragma once

#include <expected>

#include "sql/schema/schema_cache.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<void, SqlError> check_read_matviews_populated(const SchemaCache& schema, const Statement& statement);

}  // namespace roz::sql
