// TOPK SCAN: SELECT ... FROM t [WHERE ...] ORDER BY items LIMIT n
// [OFFSET m] answered in one pass over the table (or the primary-key range
// the WHERE gives) without building it.
//
// Each row is filtered on its stored bytes: a comparison or a BETWEEN on
// the encoded columns, any other WHERE over the columns it reads, decoded
// alone. Only the sort key of a row that passes is read: one stored column
// in place (a text compared on its bytes), or, for expressions and several
// items, the key vector over the columns the items read. The best n + m
// rows are kept as copies of their key and value bytes in a bounded
// max-heap whose top is the worst row kept, so a row that does not come
// strictly before the top costs its key and no copy; the items after the
// last one that can fail are computed only while the earlier ones tie with
// the top. At the end the kept rows are sorted, decoded, cut by OFFSET and
// LIMIT and projected. When the sort column is the leading primary-key
// column under the binary rule, the walk's own key order is the answer
// (read backwards for DESC, from the top of the key range): the walk counts
// the first m matching rows without copying them, keeps the next n and
// stops there.
//
// Errors come in the general path's order: the first WHERE error of the
// walk ends it; a sort key's error is kept, the walk goes on testing the
// WHERE alone, and it is the result when no WHERE error follows. A select
// item is computed for the rows output only. NULLs sort first ascending and
// last descending unless NULLS FIRST / LAST says otherwise; the placement
// is not flipped by DESC. Rows with equal sort keys come out in no fixed
// order, and which of several rows tied at the cut are kept is not fixed
// either. Inside the write transaction the same plan walks the
// transaction's own pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "sql/executor/query_result.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

struct TopkPlan {
  // The sort column's place: in the key at `position`, or in stored slot
  // `position`.
  ColumnPlace key_source = ColumnPlace::StoredValue;
  std::size_t position = 0;
  std::optional<EncodedPredicate> filter;  // a comparison or a BETWEEN
  // A WHERE that is not `filter`, evaluated over the columns it reads.
  bool residual_filter = false;
  // The ORDER BY is not one stored column: rows are ordered by key vectors
  // of the items; the single-column fields below are unused.
  bool key_vectors = false;
  std::size_t column = 0;
  std::size_t key_width = 0;
  std::uint64_t k = 0;  // rows to keep: LIMIT + OFFSET, 0 when LIMIT <= 0
  std::uint64_t skip = 0;  // max(OFFSET, 0)
  // The walk in primary-key order is the ORDER BY's order: no heap.
  bool key_walk = false;
  bool single_integer_key = false;
  bool descending = false;
  bool nulls_first = true;
  Collation collation = Collation::Binary;
};

// The table column an ORDER BY item sorts by (a column, possibly under one
// COLLATE, also through an output position); `collation` receives the
// COLLATE's rule when there is one.
std::optional<std::size_t> order_by_column(const OrderByItem& item, const SelectStmt& select, const TableSchema& table,
                                           std::optional<Collation>& collation);

// None when the statement does not have the shape; an error only from
// evaluating LIMIT or OFFSET.
std::expected<std::optional<TopkPlan>, SqlError> plan_topk_scan(const SelectStmt& select, const TableSchema& table);

std::expected<QueryResult, SqlError> execute_topk_scan(const TopkPlan& plan, const TableSchema& table,
                                                       const SelectStmt& select, txn::ReadTxn& txn);
std::expected<QueryResult, SqlError> execute_topk_scan(const TopkPlan& plan, const TableSchema& table,
                                                       const SelectStmt& select, txn::WriteTxn& txn);

}  // namespace roz::sql
