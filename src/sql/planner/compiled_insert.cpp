#include "sql/planner/compiled_insert.h"

#include "sql/executor/dml/dml.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> CompiledInsert::execute(ExecContext& context,
                                                                 const Statement& statement) const {
  const auto* insert = statement.get_if<InsertStmt>();
  if (insert == nullptr) return std::unexpected(SqlError::unsupported("CompiledInsert received non-INSERT statement"));
  if (context.write == nullptr) {
    return std::unexpected(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
  }
  auto done = run_trivial_insert(program_, *context.write, context.schema, context.parameters);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return std::move(**done);
  return execute_insert(*context.write, context.schema, *insert, context.parameters, {}, context.deferred_fk_checks);
}

std::shared_ptr<const CompiledInsert> build_insert_plan(const SchemaCache& schema, const InsertStmt& insert) {
  auto program = compile_trivial_insert(schema, insert);
  if (!program) return nullptr;
  return std::make_shared<const CompiledInsert>(std::move(*program));
}

}  // namespace roz::sql
