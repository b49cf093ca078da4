// UPDATE and DELETE statement execution: one statement run inside the
// connection's single write transaction, giving the number of rows it
// changed or, with RETURNING, the returned rows.
//
// The order of work: resolve the target (a view goes to its INSTEAD OF
// triggers, view_dml.h; a materialised view is refused),
// prepare the WHERE and SET expressions (subqueries that read no column of
// the target run now, the others are computed per row), collect the
// candidate rows with their stored keys, keep those the WHERE admits and
// compute every new row, and only then hand the whole batch to the row
// mutation engine. So every expression of the statement, subqueries
// included, reads the table as it was before the statement: DELETE FROM t
// WHERE k IN (SELECT k FROM t WHERE ...) and SET a = b, b = a behave as
// written. A row that triggers or referential actions change before the
// batch reaches it has its new row computed again from its current values;
// on a table where that can happen, the SET subqueries read a snapshot of
// the state before the statement, so that they see it then too. A DELETE
// without WHERE clears the table's B-tree and each index's instead, one
// clear each (with RETURNING, of a table without foreign keys of its own,
// once its rows are read).
//
// Triggers of the statement's event fire around the batch and its rows
// (triggers.h); with BEFORE or AFTER DELETE triggers a DELETE without WHERE
// takes the row-by-row road, and so does one of a table that foreign keys
// reference. The rows' referential actions run inside the mutation; the NO
// ACTION checks they leave run once the whole mutation is written, before
// the result is built.
//
// Nothing is undone on failure: the caller marks the write transaction
// failed when the statement changed it.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/execution_result.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// `params` are the bound parameters, $1 first; `ctes` the bindings of an
// enclosing statement (empty at top level); `deferred_fk` the write
// transaction's list of foreign-key checks left for the commit, null
// outside a connection.
std::expected<ExecutionResult, SqlError> execute_update(txn::WriteTxn& txn, SchemaCache& schema, const UpdateStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes = {},
                                                        std::vector<DeferredFkCheck>* deferred_fk = nullptr);

std::expected<ExecutionResult, SqlError> execute_delete(txn::WriteTxn& txn, SchemaCache& schema, const DeleteStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes = {},
                                                        std::vector<DeferredFkCheck>* deferred_fk = nullptr);

}  // namespace roz::sql
