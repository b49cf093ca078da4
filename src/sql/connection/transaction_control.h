// Transaction control and session settings: the statements the connection
// answers itself, and `dispatch_statement`, which hands every other
// statement to the routing.
//
// BEGIN [READ ONLY] opens an explicit transaction (the write transaction, or
// a read snapshot) and fixes its start time and its time-zone scope; COMMIT
// runs the deferred foreign-key checks and commits; ROLLBACK drops it. After
// a ROLLBACK or a failed COMMIT of a write transaction the schema cache is
// loaded afresh from the committed catalog (keeping the TEMP aliases whose
// tables remain); its generation rises, so cached statements are parsed
// again. Either way the connection is left without a transaction and
// without savepoints; so it is after a fault that unwinds through BEGIN,
// COMMIT or ROLLBACK (the cache then reloads at the next statement).
//
// Savepoints stack, innermost last; a name used twice means the innermost.
// Their undo record is captured before the first mutating statement after
// them. ROLLBACK TO restores the transaction (data, failure mark, deferred
// checks), the schema cache, the TEMP names and the session zone as they
// were, and keeps the savepoint; RELEASE drops it and those above.
//
// SET TIME ZONE without LOCAL inside a transaction lasts if it commits and
// is undone by a rollback; SET LOCAL lasts to the end of the transaction.
// A change of zone is refused while a stored definition evaluates JSON path
// under the session zone (its values would change meaning); setting the
// zone in effect again always succeeds.
#pragma once

#include <expected>
#include <span>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/connection/statement_execution.h"

namespace roz::sql {

StatementResult dispatch_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                   std::span<const Value> parameters);

std::expected<void, SqlError> capture_savepoint_undo(ConnectionState& state);
void begin_transaction_time_zone(ConnectionState& state);
void end_transaction_time_zone(ConnectionState& state, bool committed);
std::expected<SchemaCache, SqlError> reload_catalog(core::Database& database);
// ROLLBACK for a fault: drops the open transaction, ends its scope and
// reloads the cache as ROLLBACK does; when the reload fails, the cache
// reloads at its next refresh instead. Never fails.
void abandon_transaction(ConnectionState& state, core::Database& database) noexcept;

}  // namespace roz::sql
