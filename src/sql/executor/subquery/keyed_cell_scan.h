// Keyed cell scan: the outer table of a one-table SELECT read leaf cell by
// leaf cell when top-level conjuncts of its WHERE hold only correlated
// subqueries that keyed reads answer (keyed_subquery.h): [NOT] EXISTS, x
// [NOT] IN, a comparison with a scalar subquery, and any expression over
// them.
//
// Those conjuncts are hoisted into slots of their own (subquery_hoisting.h),
// the same machinery the pipeline uses, so they give the per-row answers.
// For each stored row only the columns they read of the outer row (the
// subqueries' outer references, the column operands around the subqueries)
// are decoded, once, and shared by every such conjunct; the conjuncts are
// evaluated in WHERE order, and a row is decoded in full, at most once, only
// when a conjunct reads more than the plan could place or when every one
// held and the row is kept. Rows come back whole, in primary-key order, as
// the table scan gives them. The other conjuncts are returned in WHERE order
// for the caller's pipeline, which thus sees only the rows the keyed
// conjuncts accept (a refused row is not tested against them); those
// without subqueries are left out when the primary-key range walked
// guarantees them.
//
// The first stored row is tested against every conjunct, as the per-row
// path tests it, so each keyed read is made (or fails) at that row; a table
// without rows runs no subquery. The walk is the whole-table walk of a read
// snapshot (read budget, cancellation per leaf, visited cells counted), or
// the write transaction's own rows inside it; over a primary-key range,
// only the range's rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sql/executor/from/named_sources.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"

namespace roz::sql {

struct KeyedCellRows {
  std::vector<Row> rows;
  // The conjuncts the scan did not apply, joined with AND; none when none.
  std::optional<Expr> remaining_where;
  // Set instead of `rows` when only the number of accepted rows was asked
  // for and the scan applied every conjunct: that number.
  std::optional<std::uint64_t> count;
};

// None when no conjunct of `where` qualifies (or keyed subqueries are
// switched off), and when its conjuncts without subqueries choose a read
// other than the whole table or a primary-key range (which is then walked
// alone): the general path reads that path and tests the subqueries on its
// rows alone. `chain` is the table's one scope. With `count_only` (the
// caller reads nothing of the rows but their number) and no conjunct left
// over, accepted rows are counted, not decoded past what the conjuncts read.
std::expected<std::optional<KeyedCellRows>, SqlError> scan_table_cells(const SelectExecutor& executor,
                                                                       const ScopeChain& chain,
                                                                       const TableSchema& table, const Expr& where,
                                                                       bool count_only = false);

// Test hook, per thread: how many stored rows the scans on this thread
// decoded in full (kept, or needed whole by a conjunct) so far.
std::uint64_t keyed_cell_rows_completed();

}  // namespace roz::sql
