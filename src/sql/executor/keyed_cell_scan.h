// Keyed cell scan: the outer table of a one-table SELECT read leaf cell by
// leaf cell when top-level conjuncts of its WHERE are correlated [NOT]
// EXISTS or x [NOT] IN subqueries of the keyed shape (keyed_subquery.h).
//
// For each stored row only the columns those subqueries read of the outer
// row (their keys, the EXISTS conjuncts besides the keys, an x that is a bare
// column) are decoded, once, and shared by every such conjunct; the
// conjuncts answer in WHERE order from their keyed reads, and a row is
// decoded in full, at most once, only when one of them needs more (an x that
// is not a bare column) or when every one answered true and the row is kept.
// Rows come back whole, in primary-key order, as the table scan gives them.
// The other conjuncts are returned in WHERE order for the caller's pipeline,
// which thus sees only the rows the keyed conjuncts accept.
//
// The keyed reads are made when the first stored row is met, all of them,
// as the per-row slots make them when the first row reaches them: a table
// without rows runs no subquery. The walk is the whole-table walk of a read
// snapshot (read budget, cancellation per leaf, visited cells counted), or
// the write transaction's own rows inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sql/executor/binding_scope.h"
#include "sql/executor/named_sources.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"

namespace roz::sql {

struct KeyedCellRows {
  std::vector<Row> rows;
  // The conjuncts the scan did not apply, joined with AND; none when none.
  std::optional<Expr> remaining_where;
};

// None when no conjunct of `where` qualifies (or keyed subqueries are
// switched off); `chain` is the table's one scope.
std::expected<std::optional<KeyedCellRows>, SqlError> scan_table_cells(const SelectExecutor& executor,
                                                                       const ScopeChain& chain,
                                                                       const TableSchema& table, const Expr& where);

// Test hook, per thread: how many stored rows the scans on this thread
// decoded in full (kept, or needed whole by a conjunct) so far.
std::uint64_t keyed_cell_rows_completed();

}  // namespace roz::sql
