// INSERT, UPDATE and DELETE of a view: a view has no rows of its own, so
// its enabled FOR EACH ROW INSTEAD OF triggers of the statement's event do
// the work, once per row.
//
// A view row is seen under the view's declared column names, else under
// the names of SELECT * FROM the view, each described as nullable TEXT at
// its ordinal (`view_column_defs`); values keep their own types. INSERT
// builds one NEW row per source row (a column not listed is NULL; every
// VALUES row is evaluated, and its width checked, before any trigger
// fires). UPDATE and DELETE select the rows with SELECT * FROM the view
// WHERE (the statement's condition) and fire once per row with OLD = the
// row; UPDATE computes NEW from OLD, each SET expression reading the old
// values. Only a plain INSTEAD OF UPDATE trigger (without an UPDATE OF
// list) admits an UPDATE; once admitted, UPDATE OF triggers matching the
// assigned names fire as well. The count is the number of rows handed to
// the triggers, whatever they did; RETURNING and ON CONFLICT are not used
// on this road, and nothing is written by the statement itself.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/execution_result.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/schema/catalog_objects.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// `view` is the statement's target; the callers have found it.
std::expected<ExecutionResult, SqlError> insert_through_view(txn::WriteTxn& txn, SchemaCache& schema,
                                                             const ViewDef& view, const InsertStmt& stmt,
                                                             std::span<const Value> params, const CteBindings& ctes,
                                                             std::vector<DeferredFkCheck>* deferred_fk);

std::expected<ExecutionResult, SqlError> update_through_view(txn::WriteTxn& txn, SchemaCache& schema,
                                                             const ViewDef& view, const UpdateStmt& stmt,
                                                             std::span<const Value> params,
                                                             std::vector<DeferredFkCheck>* deferred_fk);

std::expected<ExecutionResult, SqlError> delete_through_view(txn::WriteTxn& txn, SchemaCache& schema,
                                                             const ViewDef& view, const DeleteStmt& stmt,
                                                             std::vector<DeferredFkCheck>* deferred_fk);

}  // namespace roz::sql
