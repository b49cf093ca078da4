// CREATE TRIGGER and DROP TRIGGER: trigger definitions in `_triggers` and in
// the cache's per-table lists. Firing them is the write path's business;
// this validates and stores definitions only.
//
// Trigger names are unique across the database, compared ignoring ASCII
// case, and stored lower-cased. A trigger is on a table (recorded under the
// name the table's schema records) or on a view (its lower-cased name);
// INSTEAD OF triggers only on views, and only FOR EACH ROW. A WHEN condition
// may not hold a subquery, and a body holds INSERT, UPDATE, DELETE and
// SELECT statements only. DROP TRIGGER ... ON t drops the trigger only when
// it is t's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_create_trigger(DdlContext& ctx, const CreateTriggerStmt& stmt);
std::expected<ExecutionResult, SqlError> execute_drop_trigger(DdlContext& ctx, const DropTriggerStmt& stmt);

// The key of a trigger list for a table or view named as the user wrote it:
// the table's recorded name, else the name lower-cased.
std::string trigger_list_key(const SchemaCache& cache, std::string_view target);

// "trigger '{}' not found on table '{}'" (both as written).
SqlError trigger_not_on_table(std::string_view trigger, std::string_view table);

}  // namespace roz::sql
