// Statement execution: the frame every statement a client runs passes
// through.
//
// `execute_statement` chooses the transaction: the one the connection has
// open; none for transaction control, SET TIME ZONE and the statements that
// own their transactions (CREATE INDEX CONCURRENTLY, REFRESH MATERIALIZED
// VIEW CONCURRENTLY); otherwise an implicit transaction for the statement
// alone: the write transaction when the statement changes data or schema,
// else a read snapshot. It refreshes the schema cache for that transaction,
// runs the statement behind the per-statement gate (`run_statement`), and
// commits the implicit transaction (deferred foreign-key checks, then the
// commit with ANN bookkeeping) or, on any failure, drops it and restores the
// schema cache and the TEMP names: a statement that fails in its own
// transaction leaves no trace, and a fault that unwinds through it (an
// exhausted heap, any exception) ends the implicit transaction the same way
// before it goes on (statement_transaction.h).
//
// The gate: while the catalog awaits legacy recovery only the statements
// that can repair it pass; a poisoned write transaction refuses everything
// but the ending statements (COMMIT, ROLLBACK, SAVEPOINT, RELEASE, ROLLBACK
// TO); a tripped cancellation token refuses a statement before it starts
// and, in an explicit transaction, turns one that finished into
// "the operation was cancelled". A statement of an explicit transaction
// that fails after changing it poisons it (cancelled or failed), so only a
// rollback remains; so does one that a fault unwinds through after changing
// it. The refusals say which it was and that ROLLBACK, or ROLLBACK TO a
// savepoint taken before that statement, goes on; COMMIT says that it
// rolled the transaction back. Deferred TEMP drops are tried before and
// after.
//
// `with_statement_context` installs the statement clock (the transaction's
// start time when one is fixed, else now), the statement start time, the
// session zone, the JSON session scope and the parameters for the call.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/executor/execution_result.h"
#include "sql/connection/function_ref.h"
#include "sql/dispatch/executor_dispatch.h"
#include "sql/dispatch/statement_kinds.h"
#include "sql/stmt/statement.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

using InnerRun = FunctionRef<StatementResult()>;

// Whether a statement's names were resolved against the current schema
// (name_check.h): a cached text remembers it for its schema generation and
// is not checked again; without one every run checks.
struct NamesChecked {
  bool done = false;
};

StatementResult execute_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                  std::span<const Value> parameters, NamesChecked* names = nullptr);

// The transaction choice and the implicit-transaction frame of
// `execute_statement`, running `inner` where it would run `run_statement`.
// `mutates`, when given, is `statement_mutates(statement)` as a caller that
// keeps it knows it.
StatementResult execute_in_chosen_transaction(ConnectionState& state, core::Database& database,
                                              const Statement& statement, InnerRun inner,
                                              std::optional<bool> mutates = std::nullopt);

StatementResult run_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                              std::span<const Value> parameters, NamesChecked* names = nullptr);

// The gate of `run_statement` around any inner step (the cached-plan path
// shares it); `ending` is false on that path. The statement's names are
// resolved last, before `inner` reads any row.
StatementResult run_gated(ConnectionState& state, core::Database& database, const Statement& statement, bool ending,
                          InnerRun inner, std::optional<bool> mutates = std::nullopt, NamesChecked* names = nullptr);

StatementResult with_statement_context(ConnectionState& state, core::Database& database, const Statement& statement,
                                       std::span<const Value> parameters);

// The refusal while the catalog awaits legacy recovery, when the statement
// is not one that may repair it.
std::expected<void, SqlError> legacy_recovery_gate(const SchemaCache& schema, const Statement& statement);
SqlError legacy_recovery_error(std::string_view reason);
// The error of a poisoned write transaction, none when it is healthy.
std::expected<void, SqlError> failure_mark_gate(const txn::WriteTxn& txn);
// Ends a write transaction that did its work: inside a sync apply scope
// its contested unique keys settled and its parent keys checked
// (sync_apply_scope.h), the deferred foreign-key checks, then the commit
// with ANN bookkeeping. The transaction is gone
// either way; the commit generation or the first error.
std::expected<std::uint64_t, SqlError> commit_write_transaction(WriteTransaction& write, SchemaCache& schema);
// The write transaction of a statement of this connection: with a busy
// timeout it waits its turn for the writer, ending early on the statement's
// cancel token (Interrupted) and giving up at the timeout (WriterBusy).
std::expected<txn::WriteTxn, SqlError> begin_statement_write(const ConnectionState& state, core::Database& database);
// Poisons the write transaction after a statement that changed it failed.
void mark_failed_after(txn::WriteTxn& txn, const SqlError& error);

}  // namespace roz::sql
