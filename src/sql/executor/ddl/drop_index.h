// DROP INDEX: removes one secondary index: its entry table, the table's
// persisted ANN segment when it is an ANN index, and its definition in the
// `_schema` row and the cache.
//
// The statement names no table and index names are unique per table only,
// so the owner is found by searching every table; a name that two tables
// carry is refused as ambiguous rather than dropping whichever comes first.
// An index the table still needs is refused: the only primary-key equality
// index, the index backing one of the table's foreign keys, or the unique
// index a referencing foreign key resolves to. All checks run before the
// first write.
#pragma once

#include <expected>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_drop_index(DdlContext& ctx, const DropIndexStmt& stmt);

}  // namespace roz::sql
