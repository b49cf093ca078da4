// Routing: every statement that is not transaction control or SET TIME ZONE
// reaches its executor here, in the transaction the connection has open
// (the write transaction or a read snapshot) or, with none open, in one of
// its own.
//
// Each route has a short gate of its own (legacy recovery, a poisoned write
// transaction, cancellation) and refuses what its transaction cannot run:
// a read snapshot takes only SELECT (without data-modifying WITH entries)
// and EXPLAIN of read-only statements. After DDL the schema cache records
// the catalog identity the write transaction shows, so the next refresh can
// keep it.
//
// TEMP tables are ordinary stored tables named "__temp_{connection}_{name}"
// that this connection alone sees under their user name (an alias in its
// schema cache); their stored names are dropped when the connection closes.
// User table names may not begin with a prefix of the hidden objects the
// engine creates itself.
//
// The table from statement kind to executor is the dispatch's
// (sql/dispatch/executor_dispatch.h).
#pragma once

#include <span>
#include <string_view>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/connection/statement_execution.h"
#include "sql/dispatch/exec_context.h"
#include "sql/dispatch/executor_dispatch.h"

namespace roz::sql {

StatementResult route_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                std::span<const Value> parameters);

StatementResult execute_in_write_transaction(ConnectionState& state, core::Database& database,
                                             WriteTransaction& write, const Statement& statement,
                                             std::span<const Value> parameters);
StatementResult execute_in_read_transaction(ConnectionState& state, core::Database& database, txn::ReadTxn& read,
                                            const Statement& statement, std::span<const Value> parameters);
StatementResult execute_without_transaction(ConnectionState& state, core::Database& database,
                                            const Statement& statement, std::span<const Value> parameters);
// A top-level INSERT in the write transaction.
StatementResult execute_dml(ConnectionState& state, core::Database& database, WriteTransaction& write,
                            const InsertStmt& insert, std::span<const Value> parameters);
StatementResult create_temp_table(ConnectionState& state, core::Database& database, const CreateTableStmt& create,
                                  std::span<const Value> parameters);

// `InvalidValue` for a table name (as CREATE TABLE or RENAME TO would store
// it) that begins with a hidden object's prefix.
std::expected<void, SqlError> check_user_table_name(std::string_view name);

}  // namespace roz::sql
