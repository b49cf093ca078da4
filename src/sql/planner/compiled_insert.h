// CompiledInsert: the cached plan of an INSERT whose one VALUES row a
// trivial program writes (trivial_insert.h). An execution runs the program
// in the write transaction; when the program declines the parameters, the
// full INSERT path runs the statement from the start, so the outcome is the
// full path's. INSERT statements the program cannot serve get no plan and
// take the connection's general path.
#pragma once

#include <memory>

#include "sql/dispatch/cached_plan.h"
#include "sql/planner/trivial_insert.h"

namespace roz::sql {

class CompiledInsert final : public CachedPlan {
 public:
  explicit CompiledInsert(TrivialInsertProgram program) : program_(std::move(program)) {}

  std::expected<ExecutionResult, SqlError> execute(ExecContext& context, const Statement& statement) const override;
  // The program reads its parameters itself, and the full path gets them.
  bool needs_parameter_scope() const override { return false; }
  bool time_independent() const override { return program_.time_independent; }
  bool uses_transaction_timestamp() const override { return true; }

  const TrivialInsertProgram& program() const { return program_; }

 private:
  TrivialInsertProgram program_;
};

std::shared_ptr<const CompiledInsert> build_insert_plan(const SchemaCache& schema, const InsertStmt& insert);

}  // namespace roz::sql
