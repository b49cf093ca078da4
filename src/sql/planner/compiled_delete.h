// CompiledDelete: the cached plan of a DELETE that addresses rows by the
// table's single primary-key column, either one key (WHERE key = literal or
// parameter) or one key range (a WHERE made only of <, >, <=, >= comparisons
// of the key with literals or parameters). A run deletes straight from the
// table's B-tree: no planning, no WHERE evaluated per row, no row decoded
// unless a RETURNING list (served on the one-key form) needs it.
//
// Only targets the cached write plans serve get one (cached_write.h); a run
// whose key value cannot be a key of the column's type (NULL, 'abc' for an
// INTEGER key) goes to the general DELETE path with the same inputs, so the
// outcome is always the general path's. The target's verdict is kept for
// the schema generation it was confirmed under; a run still looks the
// table's definition up by name, as a same-generation restore may replace it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "sql/dispatch/cached_plan.h"
#include "sql/planner/plan_analysis.h"

namespace roz::sql {

class CompiledDelete final : public CachedPlan {
 public:
  using Target = std::variant<KeySource, std::vector<ColumnBound>>;

  CompiledDelete(std::string table, Target target, bool returning, bool time_independent = false)
      : table_(std::move(table)),
        target_(std::move(target)),
        returning_(returning),
        time_independent_(time_independent) {}

  std::expected<ExecutionResult, SqlError> execute(ExecContext& context, const Statement& statement) const override;
  bool needs_parameter_scope() const override { return true; }
  bool time_independent() const override { return time_independent_; }
  bool uses_transaction_timestamp() const override { return true; }

  const Target& target() const { return target_; }

 private:
  static constexpr std::uint64_t kNoGeneration = std::numeric_limits<std::uint64_t>::max();

  const TableSchema* served_table(const SchemaCache& schema) const;

  std::string table_;  // lower-cased
  mutable std::atomic<std::uint64_t> target_generation_{kNoGeneration};
  Target target_;
  bool returning_ = false;  // the one-key form with its RETURNING list
  // The key's type reads no clock and no zone when a run coerces a key
  // value, nor when the general path compares one with the key.
  bool time_independent_ = false;
};

std::shared_ptr<const CompiledDelete> build_delete_plan(const SchemaCache& schema, const DeleteStmt& del);

}  // namespace roz::sql
