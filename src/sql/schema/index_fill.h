// Filling an index's entry table from the rows its table already holds, and
// inserting prepared index entries.
//
// The entry table of index i on table t is "__idx_{t}_{i}" (`index_tree_name`).
// A fill visits every row once, in primary-key order, through the index's
// key plan (index_key_plan.h), hands each row's entries to a sorted build
// (sorted_index_build.h) and inserts them in key order once the table has
// been read, so the table is read in one ordered pass and the tree is
// written by appends. The stored entries are those inserting each row's
// entries in row order would give. Entry formats:
//   B-tree       the key and value of index_key_plan.h;
//   GIN, FTS     one entry per distinct term of the column value: key = the
//                term, 0x1F, the row's primary key; value = the term's
//                payload; a NULL value yields no entries;
//   ANN          none: the entry table exists and stays empty (the ANN
//                structure is built by the query path).
// The entries of a GIN or full-text value are those of `update_fts_index`
// (sql/fts/inverted_entries.h), the row write path's own.
//
// A duplicate key of a unique index fails with `UniqueViolation` naming the
// index (by its table and key when a fill knows the table,
// unique_violation.h); a key over 2048 bytes with the storage error KeyTooLarge; the
// cancel token is polled per row, after the visit and during the inserts.
// A row whose value the tokeniser refuses ends the fill with that error
// unless an entry of a row before it broke a storage limit. Nothing is
// undone here: entries inserted before an error stay in the
// caller's write transaction, which the caller rolls back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema/index_key_plan.h"
#include "sql/schema/sorted_index_build.h"
#include "sql/types/sql_error.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

// "__idx_{table}_{index}".
std::string index_tree_name(std::string_view table, std::string_view index);

// Every row's entries, visited through the write transaction or through a
// read snapshot, without inserting them.
std::expected<FtsIndexInput, SqlError> collect_index_entries(const IndexKeyPlan& plan, txn::WriteTxn& txn,
                                                             std::string_view table);
std::expected<FtsIndexInput, SqlError> collect_index_entries_snapshot(const IndexKeyPlan& plan, txn::ReadTxn& txn,
                                                                      std::string_view table);

// Hands the entries to the build, in their order, and empties `input`: the
// prepared ones as they are, each column value's through the tokeniser or
// the GIN term extraction (`update_fts_index`).
std::expected<void, SqlError> add_to_build(SortedIndexBuild& build, FtsIndexInput& input,
                                           const json::CancelFlag* cancel);

// Inserts the entries into the tree `tree` (created by the caller), through
// a sorted build with batches of `batch_bytes`.
std::expected<void, SqlError> fts_index_insert(const IndexDef& index, const json::CancelFlag* cancel,
                                               txn::WriteTxn& txn, std::string_view tree, FtsIndexInput input,
                                               std::size_t batch_bytes = kIndexBuildBatchBytes);

// Collects the entries of the plan's table through the write transaction and
// inserts them into `tree`, likewise.
std::expected<void, SqlError> fill_index(const IndexKeyPlan& plan, txn::WriteTxn& txn, std::string_view tree,
                                         std::size_t batch_bytes = kIndexBuildBatchBytes);

}  // namespace roz::sql
