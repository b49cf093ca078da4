// INDEX ORDER: SELECT ... FROM t [WHERE ...] ORDER BY columns that follow
// an index's equality prefix, answered by reading the index in its order
// (forwards for ASC, backwards for DESC) instead of a scan of the whole
// table and a sort: with LIMIT [OFFSET] the walk stops after LIMIT + OFFSET
// rows that pass the WHERE; without LIMIT it reads the whole range and
// saves the sort. The OFFSET rows are counted as the walk passes them and
// dropped there, each decoded no further than its WHERE needs, so a large
// OFFSET costs the walk's time and no memory.
//
// The plan applies when the index is a plain B-tree over columns without a
// predicate, the ORDER BY items are index keys prefix_len, prefix_len + 1, ...
// (past the keys of an index that is not unique, the primary key's columns,
// which end its entries) under the binary rule, all in one direction, with the NULL placement the
// key order gives (NULLs first ascending, last descending), over kinds whose
// key order is their sort order; and when the WHERE picks no more selective
// path (a point read, a key prefix or another index's equality prefix),
// whose rows are few enough to sort. Without LIMIT it also needs the walk
// to read no more than the WHERE's own path: the index covers every column
// the statement reads (and the WHERE's path is no other index), or the
// WHERE's path is this index's range. A covering walk builds each row from
// the entry alone; otherwise a read snapshot fetches each entry's row as the
// walk meets it, testing the WHERE on the row's bytes where it compiles, and
// the write transaction reads the entries in batches of 32 to 256, each
// followed by the row fetches, so a small LIMIT touches few entries either
// way. The WHERE is tested on every row; the equality prefix and the
// bounds on the ordered key only choose where the walk starts and ends. The
// rows come back in index order for the pipeline to cut and project; ties
// among them are in primary-key order (reversed for DESC), which is one of
// the orders the query allows. Inside the write transaction both walks read
// its own pages, so its inserts, updates and deletes are in the order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/executor/scan/scan.h"
#include "sql/planner/access_path.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct IndexOrderPlan {
  static constexpr std::uint64_t kEveryRow = ~std::uint64_t{0};
  // The equality prefix before the ordered keys and the bounds on the first.
  AccessPath::IndexScan scan;
  std::uint64_t k = 0;  // LIMIT + OFFSET; 0 when LIMIT <= 0; kEveryRow without LIMIT
  std::uint64_t skip = 0;  // max(OFFSET, 0): the first rows that pass, dropped by the walk
  bool descending = false;
  // When every column the statement reads is in the index entry: table
  // column -> position among the entry's key values.
  std::optional<std::map<std::size_t, std::size_t>> covering;
};

// None when the statement does not have the shape (also when LIMIT or
// OFFSET is not a constant: the general path reports its error).
std::optional<IndexOrderPlan> plan_index_order(const SelectStmt& select, const TableSchema& table);

// The plan's `k` and `skip` for `select` under the current parameters:
// LIMIT + OFFSET, 0 when LIMIT <= 0, kEveryRow without LIMIT, and
// max(OFFSET, 0); none when LIMIT or OFFSET does not evaluate to an integer.
struct IndexOrderRows {
  std::uint64_t k = 0;
  std::uint64_t skip = 0;
};
std::optional<IndexOrderRows> index_order_rows(const SelectStmt& select);

// Where a walk towards the first key starts over the keys that begin with
// `prefix` (empty: every key) and whose next value meets the upper bounds
// among `bounds`: below the least key above them; none: from the tree's
// last key.
std::optional<std::vector<std::uint8_t>> backward_walk_start(std::span<const std::uint8_t> prefix,
                                                             std::span<const RangeBound> bounds);

// Whether no parameter value can change what `plan_index_order` decides for
// `select`, `k` apart: the walk reads the index from its start or end (no
// prefix, no bounds), no column the WHERE reads is one any index of the
// table reads, and every conjunct over a primary-key column is a range
// comparison. The WHERE's own path is then a key range or a full scan for
// every value, and neither keeps the walk from being chosen.
bool index_order_is_value_free(const IndexOrderPlan& plan, const SelectStmt& select, const TableSchema& table);

// The rows in the plan's order that pass `where`, from the (skip + 1)-th to
// the k-th (those OFFSET and LIMIT keep), `where_applied` set; from a
// covering plan only the columns the index holds.
std::expected<ScanOutput, SqlError> scan_index_order(const IndexOrderPlan& plan, const TableSchema& table,
                                                     const Expr* where, txn::ReadTxn& txn);
std::expected<ScanOutput, SqlError> scan_index_order(const IndexOrderPlan& plan, const TableSchema& table,
                                                     const Expr* where, txn::WriteTxn& txn);

// A covering plan's whole answer, when the statement has no LIMIT or OFFSET
// and selects only columns: the rows in the plan's order, named and
// projected as the pipeline would give them; none otherwise.
std::expected<std::optional<QueryResult>, SqlError> select_index_order_covering(const IndexOrderPlan& plan,
                                                                                const TableSchema& table,
                                                                                const SelectStmt& select,
                                                                                txn::ReadTxn& txn);
std::expected<std::optional<QueryResult>, SqlError> select_index_order_covering(const IndexOrderPlan& plan,
                                                                                const TableSchema& table,
                                                                                const SelectStmt& select,
                                                                                txn::WriteTxn& txn);

}  // namespace roz::sql
