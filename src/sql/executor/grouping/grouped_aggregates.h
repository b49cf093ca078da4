// The running aggregates of many groups at once: for each group, one state
// per aggregate call, folded in row by row, so that a grouping keeps states
// and never its groups' rows.
//
// A call that is COUNT(*) or a plain COUNT, SUM, AVG, MIN or MAX (no FILTER,
// no DISTINCT) keeps a row count or an accumulator, its argument compiled
// onto the row's column slots once; any other call keeps a whole running
// aggregate (running_aggregate.h). The states of each kind sit side by side
// in one vector, group after group, so a group's states are few cache lines
// that a caller can fetch ahead (`prefetch`) before it folds a batch of
// rows. A finished call has the value the grouping stage computes over the
// group's rows; only the first error can differ (see running_aggregate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/grouping/running_aggregate.h"
#include "sql/executor/scan/aggregate_accumulator.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

class GroupedAggregates {
 public:
  // None when a call has no running form. `calls` must outlive the states.
  static std::optional<GroupedAggregates> for_calls(std::span<const Expr> calls, const ColumnResolver& resolver);

  std::size_t groups() const { return groups_; }
  void add_group();
  void prefetch(std::size_t group) const;
  // Folds `row` (a table-wide row under `resolver`) into every call's state
  // of `group`.
  std::expected<void, SqlError> add(std::size_t group, const Row& row, const EvalContext& context,
                                    const ColumnResolver& resolver);
  // Whether every call is a row count or a plain fold; the folds' argument
  // nodes in the order `add_arguments` takes their values.
  bool plain() const { return generals_width_ == 0; }
  std::vector<const FilterNode*> fold_arguments() const;
  // Folds one row into `group` given only its fold arguments' values (every
  // call plain).
  std::expected<void, SqlError> add_arguments(std::size_t group, std::span<const Value> arguments);
  // Appends the group's finished values, in call order, to `row`.
  std::expected<void, SqlError> finish(std::size_t group, Row& row, const json::CancelFlag* token) const;

 private:
  enum class Form : std::uint8_t { Count, Fold, General };
  struct Call {
    Form form = Form::Count;
    std::size_t index = 0;  // among the calls of its form
    AggregateKind kind = AggregateKind::CountStar;
    Collation collation = Collation::Binary;
    std::shared_ptr<const FilterNode> argument;  // Fold
    std::shared_ptr<const RunningAggregate> prototype;  // General
  };

  std::vector<Call> calls_;
  std::size_t counts_width_ = 0;
  std::size_t folds_width_ = 0;
  std::size_t generals_width_ = 0;
  std::size_t groups_ = 0;
  std::vector<std::int64_t> counts_;
  std::vector<AggregateAccumulator> folds_;
  std::vector<RunningAggregate> generals_;
};

}  // namespace roz::sql
