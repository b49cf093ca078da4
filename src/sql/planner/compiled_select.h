// CompiledSelect: the cached plan of a SELECT statement, and its build.
//
// A SELECT plan records at build whether the query is time independent
// (its outcome a function of the snapshot and the parameters alone) and may
// hold one compiled body: a single-table read, a set operation over whole
// tables or a join of tables; without one it runs the general query
// executor. In a read snapshot
// a time-independent plan first looks in its result cache (same commit
// generation, identical parameters) and offers what it computed afterwards.
// Inside the write transaction the plan runs the general write-side query
// path, so it sees the transaction's own changes, and touches none of its
// caches. The plan is immutable apart from its caches, which have locks of
// their own, and is shared by every run of its statement.
//
// `build_select_plan` never fails: a statement it cannot serve gets no plan
// (or a plan without a compiled body), and the full statement path reports
// whatever error applies.
#pragma once

#include <memory>
#include <optional>

#include "sql/dispatch/cached_plan.h"
#include "sql/executor/scan/index_order_cache.h"
#include "sql/planner/cached_compound.h"
#include "sql/planner/cached_join.h"
#include "sql/planner/result_cache.h"
#include "sql/planner/single_table_plan.h"

namespace roz::sql {

class CompiledSelect final : public CachedPlan {
 public:
  // `keeps_index_order`: the statement is one SELECT over one source with
  // no subquery and no WITH, whose general path may keep its ordered walk.
  CompiledSelect(bool time_independent, std::optional<SingleTablePlan> single_table, bool compound,
                 std::optional<JoinPlan> join = std::nullopt, bool keeps_index_order = false);

  std::expected<ExecutionResult, SqlError> execute(ExecContext& context, const Statement& statement) const override;
  bool needs_parameter_scope() const override { return true; }
  bool time_independent() const override { return time_independent_; }
  bool uses_transaction_timestamp() const override { return !time_independent_; }

  bool has_single_table() const { return single_table_.has_value(); }
  bool has_compound() const { return compound_cache_ != nullptr; }
  bool has_join() const { return join_.has_value(); }

 private:
  std::expected<QueryResult, SqlError> run_body(ExecContext& context, const SelectQuery& query) const;

  bool time_independent_;
  std::optional<SingleTablePlan> single_table_;
  // Present exactly when the plan has a compiled set-operation body.
  std::unique_ptr<CompoundArmCache> compound_cache_;
  std::optional<JoinPlan> join_;
  // Present exactly when `join_` is.
  std::unique_ptr<JoinCache> join_cache_;
  mutable ResultCacheSlot result_cache_;
  bool keeps_index_order_;
  // The ordered index walk of a one-table SELECT run by the general path.
  mutable IndexOrderCache index_order_cache_;
};

// The SELECT arm of the build; none when the statement gets no plan.
std::shared_ptr<const CompiledSelect> build_select_plan(const SchemaCache& schema, const SelectQuery& query);

}  // namespace roz::sql
