// CompiledUpsert: the cached plan of an INSERT ... VALUES ... ON CONFLICT
// into a plain stored table without generated columns, and of such an INSERT
// without ON CONFLICT that no trivial program writes. What the INSERT path
// decides per statement is decided once here: the target columns, the NOT
// NULL columns, whether DEFAULTs and CHECKs apply, the key's encoding and the
// resolved ON CONFLICT clause (its arbiter, its DO UPDATE assignments and
// counters). A run hands that to the INSERT path with the run's parameters,
// so its rows, outcomes and errors are the full path's. A statement whose
// clause does not resolve, or that names an unknown or generated column,
// gets no plan: the full path reports the error. That the statement's name
// still names the plan's table is confirmed once per schema generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "sql/dispatch/cached_plan.h"
#include "sql/executor/dml/dml.h"

namespace roz::sql {

class CompiledUpsert final : public CachedPlan {
 public:
  CompiledUpsert(std::string table, PreparedInsert prepared, bool time_independent)
      : table_(std::move(table)), prepared_(std::move(prepared)), time_independent_(time_independent) {}

  std::expected<ExecutionResult, SqlError> execute(ExecContext& context, const Statement& statement) const override;
  // A DO UPDATE's expressions read $n from the thread's parameter cell.
  bool needs_parameter_scope() const override { return true; }
  bool time_independent() const override { return time_independent_; }
  bool uses_transaction_timestamp() const override { return true; }

 private:
  static constexpr std::uint64_t kNoGeneration = std::numeric_limits<std::uint64_t>::max();

  std::string table_;  // its stored name
  PreparedInsert prepared_;
  bool time_independent_ = false;
  // The generation the statement's name was last found naming `table_` under.
  mutable std::atomic<std::uint64_t> target_generation_{kNoGeneration};
};

std::shared_ptr<const CompiledUpsert> build_upsert_plan(const SchemaCache& schema, const InsertStmt& insert);

}  // namespace roz::sql
