// The order in which an inner join of several FROM items meets its sources,
// and where the WHERE conditions between them are tested.
//
// A FROM list `a, b, c` is an inner join of its items. Every WHERE conjunct
// that reads columns of two or more sources (and holds no subquery,
// aggregate or volatile call) is a join condition: it joins the ON
// condition of the step that brings in the last of its sources, so an
// equality between them becomes a join key and no step pairs rows that a
// later test drops. A conjunct of one source stays in the WHERE, from
// where the join reads it as that source's filter (join_sources.h).
//
// The items of the list are put in an order of their own; a JOIN written
// inside an item keeps its place after the item's first source, so the
// order of explicit JOINs stays the user's. A CROSS JOIN without ON starts
// an item as a comma does: the converted statement does not tell them
// apart, and they join alike. The rule is greedy, from
// estimated row counts (a source's count scaled by guesses for its
// filter's conjuncts, one row for a whole-key equality; an equality
// between two sources keeps one pair in max(their counts)):
//   - items linked by conditions form groups; in each, the smallest item
//     comes first, then always the linked item that leaves the fewest
//     estimated rows (ties: the smaller item, then the one written first);
//     an item no condition reaches yet is crossed in only when none is. A
//     condition links an item only where the item comes in: by its first
//     source, or at once for an item joined whole; one that reads a later
//     source of the item (a LEFT-joined one, say) is tested after it, and
//     a condition met at a LEFT join keeps that join's rows. When the walk
//     from the smallest item has to cross one in, every start is tried
//     and the walk with the fewest cross products, then the least work,
//     is kept;
//   - the groups follow each other in the order that keeps the sum of the
//     estimated intermediate results smallest for a left-deep join: by
//     (rows - 1) / work, so that a group whose joins do much work for a
//     small result runs first and single filtered tables are crossed in
//     last.
// The result is the same rows in any order; the caller puts the columns
// back in the written order where the statement reads them by position.
//
// Before the order is chosen, a RIGHT join whose NULL-extended rows the
// WHERE drops (a conjunct that is NULL wherever a padded source's column
// is: a comparison, IS NOT NULL, BETWEEN or IN over it) becomes an
// inner join, a FULL join a LEFT one, so that the item joins like any
// other. An equality that every branch of an OR conjunct holds, and
// `x IN (y)`, join as equalities of their own where they can; where they
// cannot they are dropped, the conjunct itself being tested anyway.
//
// A FROM item is joined as written: its ON conditions read its own
// sources alone, and a RIGHT or FULL join inside it NULL-extends the
// item's sources before it, never another item's (`a, b RIGHT JOIN c ON
// ...` pads b, never a). The first item in the chosen order is joined
// source by source like any other; every later item that holds a RIGHT or
// FULL join is joined whole (JoinItem): its own joins run over its own
// rows first, and the result meets the rows before it in one step. A
// conjunct goes to the step that holds all its sources: for a whole item
// the step that brings it in, for the first item none before its last
// RIGHT or FULL join. Items keep their written order when an item's ON
// condition reads a source outside the item, holds a subquery, or names a
// column that does not resolve to one column of all sources, or when two
// sources share a binding name. A conjunct is not moved into a LEFT
// join's ON: it stays in the WHERE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct JoinOrderSource {
  // The source's columns, its part of the combined columns.
  std::span<const ColumnDef> columns;
  // The catalog table behind the source, for key-based estimates; may be null.
  const TableSchema* table = nullptr;
  // Its row count; none when not known (counted as kUnknownSourceRows).
  std::optional<std::uint64_t> rows;
};

inline constexpr double kUnknownSourceRows = 1000.0;

struct JoinOrderPlan {
  // The statement with its FROM and JOIN items in the chosen order, the
  // moved conjuncts in the ON conditions and left out of the WHERE.
  SelectStmt stmt;
  // order[k] is the written position of the k-th source joined.
  std::vector<std::size_t> order;

  bool reordered() const;
  // For each combined position in written order, the position of the same
  // column in the chosen order.
  std::vector<std::size_t> written_positions(std::span<const std::size_t> widths) const;
};

// One FROM item of a join, by the positions of its sources in the join's
// order: [first, end). `whole`: it is joined as a unit (it holds a RIGHT
// or FULL join and is not the first item), so its own joins run apart and
// join `first - 1` (the item's head clause) brings in all of its sources.
struct JoinItem {
  std::size_t first = 0;
  std::size_t end = 0;
  bool whole = false;
};

// The items of a statement's FROM list, its sources in the order of
// `joins` (source 0 the FROM source, source j + 1 that of joins[j]).
std::vector<JoinItem> join_items(std::span<const JoinClause> joins);

// `combined` holds the columns of every source in written order (binding
// "." column), `sources` one entry per source in the same order. None when
// nothing would change.
std::optional<JoinOrderPlan> plan_join_order(const SelectStmt& stmt, std::span<const ColumnDef> combined,
                                             std::span<const JoinOrderSource> sources);

// Test hook, per thread: whether statements are planned here (on by
// default; off joins every list in the written order, its WHERE after the
// last join).
void set_join_planning(bool enabled);

// The greedy core, over estimates. Each link names the sources a
// condition reads (ascending) and the share of their pairs it keeps.
struct JoinOrderLink {
  std::vector<std::size_t> sources;
  double selectivity = 1.0;
};

struct JoinOrderGraph {
  // The sources of each item, in the item's own order.
  std::vector<std::vector<std::size_t>> items;
  // Per source: its estimated row count after its own filter, and whether
  // a LEFT join inside its item brings it in (it removes no left row).
  std::vector<double> rows;
  std::vector<bool> left_joined;
  std::vector<JoinOrderLink> links;
  // Items that may not move: the written order is kept.
  bool fixed = false;
  // Per item: whether it holds a RIGHT or FULL join, so that after the
  // first it is joined whole (none given: no item is).
  std::vector<bool> whole;
};

// The items in the chosen order.
std::vector<std::size_t> choose_join_order(const JoinOrderGraph& graph);

// The estimated share of a table's rows that pass `filter` (a conjunct
// list over the table's own columns, as `columns` name them).
double estimate_filter_selectivity(std::span<const Expr* const> conjuncts, std::span<const ColumnDef> columns,
                                   const TableSchema* table, double table_rows);

}  // namespace roz::sql
