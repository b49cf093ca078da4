// Keyed subqueries: a correlated [NOT] EXISTS, x [NOT] IN (subquery) or
// scalar subquery answered for each outer row from one read of the
// subquery's table, as a semi- or anti-join or a grouped lookup over a key
// index, instead of one run per outer row.
//
// Qualifying shape (correlation_keys.h): a plain subquery over one catalog
// table or view, correlated through key equalities in its WHERE (at least one; only
// EXISTS may have other conjuncts reading the outer row), without grouping, HAVING, ORDER
// BY, LIMIT, OFFSET, nested subqueries or volatile calls. EXISTS selects
// *, literals or columns of the table; IN selects one column of the table,
// possibly under COLLATE; a scalar subquery selects one expression, without
// DISTINCT. Anything else is left to the per-row path.
//
// The read is the subquery's table under its uncorrelated conjuncts, once.
// Its rows are grouped by their key values (rows with a NULL key never
// match); an outer row's groups are those whose keys equal its own under
// the keys' collations (the join key index offers the candidates). Then:
// EXISTS is whether a group exists, or, with conjuncts that read the outer
// row besides the keys, whether a row of the outer row's groups satisfies
// them with the outer row's values bound (once per outer row). IN follows the value set the per-row
// path builds, over the union of the outer row's groups: no group gives
// false (NOT IN true) whatever x; a NULL x gives NULL; x equal to a member
// under the IN collation gives true (NOT IN false); otherwise NULL when a
// member is NULL, else false (NOT IN true). A scalar subquery over exactly
// one group gives its expression over that group's rows (an aggregate
// through the grouping stage, once per group; a plain expression is NULL
// without rows, its value over one row, SubqueryMultipleRows over more),
// over no group its value over no rows; when several groups match (keys
// equal only under a collation or a cast) it declines for that row and the
// caller runs the subquery itself. Both paths thus give the same value for
// every row.
//
// A plain EXISTS and IN read only the key columns (and IN's column). With
// one key whose every non-NULL value read is an INTEGER, the groups are
// numbered by the integers in a flat table (integer_groups.h) and an
// INTEGER probe looks there: integers equal each other exactly when their
// values do, whatever the collation. Any other probe (a REAL, a TEXT) goes
// through the join key index, built from the groups' keys when the first
// such probe comes.
#pragma once

#include <cstddef>
#include <memory>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/from/join.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/grouping/running_aggregate.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/executor/subquery/integer_groups.h"
#include "sql/executor/subquery/key_index_seek.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

// What a qualifying subquery node is answered from, before its table is read.
struct KeyedSubqueryShape {
  SelectQuery read;
  JoinKeySpec keys;
  bool in = false;
  bool negated = false;
  // A scalar subquery: its one item over the table's columns (named
  // binding.column), and whether it aggregates.
  std::optional<SelectStmt> scalar;
  bool aggregate = false;
  std::vector<ColumnDef> columns;
  // EXISTS with correlated conjuncts besides the keys: SELECT * of the table
  // with those conjuncts, unbound.
  std::optional<SelectQuery> residual;
  // One key with nothing else to test, which an index answers seeks on
  // (key_index_seek.h), and what a seek decodes of the rows it finds
  // (table-wide rows, in the order of `columns`): nothing for EXISTS, the
  // columns its item reads for a scalar subquery, IN's column for IN, at
  // `in_position`, whose result collation is `in_collation`.
  std::optional<KeySeekIndex> key_seek;
  std::shared_ptr<const RowDecodePlan> seek_plan;
  std::size_t in_position = 0;
  Collation in_collation = Collation::Binary;
};

// The values IN compares with for one set of rows: the non-NULL ones, their
// conversion families, and whether one was NULL.
struct InValues {
  ValueSet values;
  ConversionFamilies families;
  bool has_null = false;

  void add(Value v);
  // After the last `add`.
  void finish() { families = conversion_families(values); }
  // Whether the non-NULL `x` is a member under the IN collation.
  std::expected<bool, SqlError> holds(const Value& x, std::optional<Collation> x_collation) const;
};

// The value of [NOT] IN from what the rows of the outer row's key gave:
// whether there were any, whether x is NULL, whether x is among their values,
// whether one of them is NULL.
Value in_verdict(bool any_row, bool x_null, bool member, bool any_null, bool negated);

// The collation an IN set applies to the value `x` of its left operand
// `left`, whose implicit collation `resolver` tells; `column` is that of
// the subquery's column.
std::optional<Collation> in_operand_collation(const Expr& left, const Value& x, const ColumnResolver& resolver,
                                              Collation column);

// A scalar subquery's value over the rows of one key (rows of `columns`),
// as the per-row run gives it: an aggregate through the grouping stage's
// rules (its error when one fails), a plain expression NULL without rows,
// its value over one row, SubqueryMultipleRows over more. The running form
// of an aggregate call is made once and copied for each set of rows.
class ScalarOverRows {
 public:
  std::expected<Value, SqlError> operator()(std::span<const Row> rows, const KeyedSubqueryShape& shape,
                                            const ColumnResolver& resolver, const json::CancelFlag* cancel);

 private:
  const Expr* made_for_ = nullptr;
  std::unique_ptr<RunningAggregate> fresh_;
};

// None when the node (EXISTS or IN over a subquery) does not qualify.
std::expected<std::optional<KeyedSubqueryShape>, SqlError> keyed_subquery_shape(const SelectExecutor& executor,
                                                                               const ScopeChain& chain,
                                                                               const Expr& node);

class KeyedSubquery {
 public:
  // Reads the subquery's table once and indexes it.
  static std::expected<KeyedSubquery, SqlError> build(const SelectExecutor& executor, const KeyedSubqueryShape& shape);

  // The value of the node for the row; `x` is the evaluated left operand of
  // IN (ignored for EXISTS), `x_collation` the collation its comparison
  // applies to a TEXT x.
  std::expected<Value, SqlError> answer(std::span<const Value> row, const Value& x,
                                        std::optional<Collation> x_collation) const;
  // IN for the row, `x` the value of its left operand `left`, whose implicit
  // collation `resolver` (over the row's columns) tells.
  std::expected<Value, SqlError> in_answer(std::span<const Value> row, const Expr& left, Value x,
                                           const ColumnResolver& resolver) const;
  // EXISTS with a correlated residual, bound to the row through the chain.
  std::expected<Value, SqlError> exists_with_residual(std::span<const Value> row, const KeyedSubqueryShape& shape,
                                                      const SelectExecutor& executor, const ScopeChain& chain) const;
  // The value of a scalar subquery for the row; none when it declines.
  std::expected<std::optional<Value>, SqlError> scalar_answer(std::span<const Value> row,
                                                              const KeyedSubqueryShape& shape) const;

  // The collation of the subquery's column.
  Collation column_collation() const { return column_collation_; }

 private:
  // What a group holds besides its key, by the shape: IN its value set, a
  // scalar subquery or an EXISTS with a residual its rows (`count` of
  // `rows_` from `first`, and a scalar's answer once computed); a plain
  // EXISTS nothing.
  struct RowGroup {
    std::size_t first = 0;
    std::size_t count = 0;
    std::optional<Value> answer;
  };
  std::span<const Row> rows_of(std::size_t g) const {
    return std::span<const Row>(rows_).subspan(row_groups_[g].first, row_groups_[g].count);
  }

  // The groups offered for the row; `exact` when each of them matches it
  // (an integer probe of the flat table), else the caller compares keys.
  struct Candidates {
    std::span<const std::size_t> groups;
    bool exact = false;
  };
  std::expected<Candidates, SqlError> probe(std::span<const Value> row, std::vector<std::size_t>& scratch) const;
  // Whether group g's keys equal the row's, for a candidate of `probe`.
  std::expected<bool, SqlError> matches(std::span<const Value> row, const Candidates& c, std::size_t g) const;

  JoinKeySpec keys_;
  // Over group_keys_; with the flat table, built at the first probe that
  // is not an integer.
  mutable std::optional<JoinKeyIndex> index_;
  // One row per group: its key values; with the flat table, made from
  // integer_keys_ when the join key index is.
  mutable std::vector<Row> group_keys_;
  // The flat table of the one INTEGER key, when every key read is one, and
  // each group's integer.
  std::optional<IntegerGroups> integer_groups_;
  std::vector<std::int64_t> integer_keys_;
  mutable std::size_t found_group_ = 0;
  std::vector<InValues> in_groups_;
  mutable std::vector<RowGroup> row_groups_;
  std::vector<Row> rows_;
  mutable std::optional<Value> empty_answer_;
  mutable ScalarOverRows scalar_over_;
  Collation column_collation_ = Collation::Binary;
  // Over the table's rows, for a residual.
  std::optional<ColumnResolver> resolver_;
  bool in_ = false;
  bool negated_ = false;
  const json::CancelFlag* cancel_ = nullptr;
};

}  // namespace roz::sql
