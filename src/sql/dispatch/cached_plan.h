// CachedPlan: a statement compiled once for any parameter values, with the
// decisions of planning (table resolved, access path chosen, row layout
// prepared) already taken. The statement cache attaches it to the entry of
// the statement's text and runs it instead of the general dispatch for as
// long as the schema generation it was built under is current; any schema
// change makes the next run build it again.
//
// A plan is immutable and shared by reference count, so an entry can be
// replaced while an execution still holds the old plan. It holds no
// transaction and no lock between executions. The connection runs it inside
// the open transaction only ("compiled statement has no admitted
// transaction" otherwise), sets up the statement clock and session zone
// unless `time_independent`, the transaction time as well when
// `uses_transaction_timestamp`, and the thread's parameter cell when
// `needs_parameter_scope`.
#pragma once

#include <expected>
#include <memory>

#include "sql/dispatch/exec_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

class CachedPlan {
 public:
  virtual ~CachedPlan() = default;

  // Runs the statement in the context's transaction.
  virtual std::expected<ExecutionResult, SqlError> execute(ExecContext& context, const Statement& statement) const = 0;
  // Expressions evaluated by shared executor code read $n from the thread's
  // parameter cell.
  virtual bool needs_parameter_scope() const = 0;
  // The outcome depends neither on the clock nor on the session zone.
  virtual bool time_independent() const = 0;
  // Consulted only when not time independent.
  virtual bool uses_transaction_timestamp() const = 0;
};

using SharedPlan = std::shared_ptr<const CachedPlan>;

// A plan for the statement when its shape allows one, else null; it never
// fails.
SharedPlan build_cached_plan(const SchemaCache& schema, const Statement& statement);

}  // namespace roz::sql
