// The cached path of one SQL text: what `Connection::execute`,
// `execute_params` and an unbounded `query` run.
//
// The text is looked up in the statement cache (parsed and stored on a
// miss, re-parsed by `prepare_cached` when its entry is stale), the number of
// parameters is checked, the transaction is chosen as for any statement, and
// the statement runs through its cached plan when one is attached under the
// current schema generation, through a plan built now when its shape allows
// one, or else through the general `execute_statement`. A cached plan passes
// the same per-statement gate as every other statement and runs only inside
// an open transaction.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/connection/statement_execution.h"
#include "sql/dispatch/cached_plan.h"

namespace roz::sql {

struct PreparedStatement {
  SharedStatement statement;
  std::size_t parameter_count = 0;
  bool mutates = false;  // statement_mutates(*statement), kept in its cache entry
};

// The cache's get-or-parse.
std::expected<PreparedStatement, SqlError> prepare_cached(ConnectionState& state, std::string_view sql);

StatementResult execute_sql(ConnectionState& state, core::Database& database, std::string_view sql,
                            std::span<const Value> parameters);

// A cached plan behind the per-statement gate, in the open transaction.
StatementResult run_cached_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                     const CachedPlan& plan, std::span<const Value> parameters);
StatementResult execute_cached(ConnectionState& state, core::Database& database, const Statement& statement,
                               const CachedPlan& plan, std::span<const Value> parameters);

}  // namespace roz::sql
