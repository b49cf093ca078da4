// CompiledUpdate: the cached plan of an UPDATE of a table the cached write
// plans serve (cached_write.h), or of one whose indexes, constraints,
// foreign keys and triggers read no assigned column (update_reach.h), whose
// SET list assigns no primary-key column and whose statement holds no
// subquery.
//
// Each SET item becomes an assignment program: the integer shapes
// column + K, column - K, K * column, K, column + $n, column - $n,
// $n * column and $n compute their value without the expression evaluator
// when their operands are INTEGERs, and fall back to evaluating the item's
// expression otherwise, so every value equals the evaluator's. As in the
// general path every item reads the row as it was before the statement and
// the generated columns are computed over the new row.
//
// A run reaches its rows by the key the WHERE fixes (WHERE key = literal or
// parameter: one key read and one write, or, when no new row can change
// length, the in-place rewrite of that one key), else by the access path planned
// for this run's parameters: one row by its full primary key, a key range
// (rewritten in place inside the leaf pages when no new row can change
// length), or the whole table; other paths, and a key
// value that cannot be a key of the column's type, run the general UPDATE
// path. Rows are collected and their new values computed before the first
// write, and the writes go through the row mutation engine, so outcomes,
// errors and stored bytes are the general path's.
//
// The in-place range rewrite is the general executor's (range_update.h):
// one walk of the range's leaves in the write transaction, each row's new
// value computed by a `RowRewrite` from the columns it reads, the integer
// shapes computing their items, and overwritten where it lies when its cells
// keep their size (a row in an overflow chain gets a fresh chain of the same
// length); a row whose new encoding has another length (one stored before
// an ADD COLUMN, say) is written by the batch replace after the walk. A
// table the row rewrite does not serve (a VIRTUAL column, say) has its
// range collected and written as above. The rewrite is taken only when the
// program cannot change a row's length: every assigned and generated
// column is of a fixed-width type and NOT NULL, or a nullable INTEGER that
// an integer shape computes. Rows are written as they are computed, so an
// error computing a later row leaves the earlier ones rewritten and the
// transaction failed; a NOT NULL break is reported once every row is
// computed, as the general path reports it.
//
// What a run would decide again at the plan's schema generation is kept:
// the target's verdict (the table's definition is looked up by name each
// run, as a same-generation restore may replace it) and the `RowRewrite`,
// rebound to each run's definition and lent to one run at a time, with the
// SET list compiled on the stored integers when it reads no parameter (it
// holds slot numbers only, which a same-generation restore keeps): the
// key-targeted rewrite computes a served row with it and the `RowRewrite`
// serves the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/dispatch/cached_plan.h"
#include "sql/executor/dml/integer_assignments.h"
#include "sql/executor/dml/row_rewrite.h"
#include "sql/planner/plan_analysis.h"

namespace roz::sql {

struct AssignmentProgram {
  enum class Kind : std::uint8_t {
    General,
    AddConstant,
    SubConstant,
    MulConstant,
    Constant,
    AddParameter,
    SubParameter,
    MulParameter,
    Parameter,
  };
  Kind kind = Kind::General;
  std::int64_t operand = 0;  // K, or the parameter number n
  std::size_t source = 0;    // the column the shape reads
  std::size_t column = 0;    // the column assigned
  std::size_t item = 0;      // the SET item, for the general evaluation
};

struct UpdateProgram {
  std::vector<AssignmentProgram> assignments;
  std::vector<std::size_t> generated;  // generated columns, in table order
  std::optional<KeySource> key_source;
  bool returning = false;  // a RETURNING list, served on the key-targeted form
  // The in-place range rewrite may serve the program, when these parameters
  // are INTEGERs in the run.
  bool fixed_width = false;
  std::vector<std::int64_t> fixed_width_parameters;
  bool time_independent = false;
  // The primary key is exactly one INTEGER column (a composite key whose
  // first column is INTEGER is not).
  bool integer_key = false;
};

class CompiledUpdate final : public CachedPlan {
 public:
  CompiledUpdate(std::string table, UpdateProgram program) : table_(std::move(table)), program_(std::move(program)) {}

  std::expected<ExecutionResult, SqlError> execute(ExecContext& context, const Statement& statement) const override;
  bool needs_parameter_scope() const override { return true; }
  bool time_independent() const override { return program_.time_independent; }
  bool uses_transaction_timestamp() const override { return true; }

  const UpdateProgram& program() const { return program_; }

  // The plan's row rewrite for one run, returned when it ends.
  struct LentRewrite {
    RowRewrite* rewrite = nullptr;  // null: the row rewrite declines the statement
    // The SET list on the stored integers, when it reads no parameter; null
    // when it declines or the plan's rewrite is lent to another run.
    const IntegerAssignments* integers = nullptr;
    std::optional<RowRewrite> own;  // planned for this run, the plan's being lent
    std::atomic<bool>* lent = nullptr;
    LentRewrite() = default;
    LentRewrite(const LentRewrite&) = delete;
    LentRewrite& operator=(const LentRewrite&) = delete;
    ~LentRewrite() {
      if (lent != nullptr) lent->store(false, std::memory_order_release);
    }
  };
  void lend_rewrite(const ExecContext& context, const TableSchema& table, const UpdateStmt& update,
                    LentRewrite& out) const;

 private:
  static constexpr std::uint64_t kNoGeneration = std::numeric_limits<std::uint64_t>::max();

  bool fixed_width_run(std::span<const Value> params) const;
  const TableSchema* target(const SchemaCache& schema, const UpdateStmt& update) const;

  std::string table_;  // lower-cased
  UpdateProgram program_;
  // The generation the target was last confirmed under.
  mutable std::atomic<std::uint64_t> target_generation_{kNoGeneration};
  // The row rewrite and the generation it was planned under.
  mutable std::optional<RowRewrite> rewrite_;
  mutable std::optional<IntegerAssignments> integers_;  // planned with `rewrite_`
  mutable std::uint64_t rewrite_generation_ = kNoGeneration;
  mutable std::atomic<bool> rewrite_lent_{false};
};

std::shared_ptr<const CompiledUpdate> build_update_plan(const SchemaCache& schema, const UpdateStmt& update);

}  // namespace roz::sql
