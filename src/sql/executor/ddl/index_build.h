// Building one index's entry table inside the write transaction: compile
// the index's key plan against its table, create the hidden tree
// "__idx_{table}_{index}" and fill it from the rows the table holds now
// (entry formats and the fill itself: sql/schema/index_fill.h).
//
// Every DDL that adds an index to a table with rows goes through here:
// CREATE INDEX and the constraint indexes of CREATE TABLE and ALTER TABLE.
// Nothing is undone on failure: a created tree and the entries inserted
// before an error stay in the transaction for the caller's statement
// handling to discard.
#pragma once

#include <expected>

#include "sql/schema/index_key_plan.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// Creates the plan's entry table and fills it. A tree of that name already
// there is the storage error TableAlreadyExists.
std::expected<void, SqlError> create_and_fill_index(txn::WriteTxn& txn, const IndexKeyPlan& plan);

// The key plan under the transaction's cancel token, then
// `create_and_fill_index`.
std::expected<void, SqlError> build_index_tree(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index);

// Creates the (empty) entry table of every index of the table, in list
// order; the first storage error ends it.
std::expected<void, SqlError> create_index_tables(txn::WriteTxn& txn, const TableSchema& table);

}  // namespace roz::sql
