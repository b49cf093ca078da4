// The executor dispatch: the table from statement kind to executor, for the
// write transaction (`run_write_executor`) and for a read snapshot
// (`run_read_executor`). The connection's routes reach every executor
// through it after their gates; a cached plan that cannot take a statement
// hands it here. Transaction control and SET TIME ZONE never reach it: the
// connection runs those itself.
#pragma once

#include <expected>

#include "sql/dispatch/exec_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

using StatementResult = std::expected<ExecutionResult, SqlError>;

StatementResult run_write_executor(ExecContext& context, const Statement& statement);
StatementResult run_read_executor(ExecContext& context, const Statement& statement);

// The refusal of a mutating statement in a read snapshot.
std::unexpected<SqlError> read_only_refusal();

}  // namespace roz::sql
