// CREATE [OR REPLACE] VIEW and DROP VIEW: a view is a named SELECT kept as
// text in `_views` and in the cache, parsed and run when a query names it.
//
// CREATE VIEW parses the body once to refuse what is not one SELECT, and
// does not run it: alias counts and cycles between views are found when a
// view is expanded. Its columns, under the aliases given, are derived from
// the body and the catalog, and two that would share a name (no query could
// name either) are refused with DuplicateColumn; a body whose columns cannot
// be derived without running it is not checked. Views stored before this
// check keep working as they did. DROP VIEW neither looks for dependent views nor touches
// materialised views.
#pragma once

#include <expected>
#include <string_view>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_create_view(DdlContext& ctx, const CreateViewStmt& stmt);
std::expected<ExecutionResult, SqlError> execute_drop_view(DdlContext& ctx, const DropViewStmt& stmt);

// Deletes the view's `_views` row (the name lower-cased); a missing `_views`
// is `ViewNotFound` with the name as given.
std::expected<void, SqlError> delete_view_entry(txn::WriteTxn& txn, std::string_view name);

}  // namespace roz::sql
