#include "sql/connection/statement_execution.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/statement_cancel.h"
#include "platform/out_of_memory.h"
#include "sql/connection/statement_transaction.h"
#include "sql/connection/temp_drops.h"
#include "sql/connection/transaction_control.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/executor/foreign_key/fk.h"
#include "sql/executor/query/matview_population.h"
#include "sql/executor/query/name_check.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/schema/sync_apply_scope.h"
#include "txn/writer_turn.h"

namespace roz::sql {
namespace {

// A statement of an explicit transaction that a fault unwinds through (an
// exhausted heap, any exception) after it changed the transaction poisons
// it, as a failure it returned would: none of its writes can commit.
class PoisonOnFault {
 public:
  PoisonOnFault(const ConnectionState& state, std::optional<std::uint64_t> change_count) noexcept
      : state_(state), change_count_(change_count), uncaught_(std::uncaught_exceptions()) {}
  ~PoisonOnFault() {
    if (!change_count_ || std::uncaught_exceptions() <= uncaught_ || !state_.transaction.write) return;
    txn::WriteTxn& txn = state_.transaction.write->txn;
    if (txn.change_count() != *change_count_) txn.mark_failed(txn::WriteTxnState::Failed);
  }
  PoisonOnFault(const PoisonOnFault&) = delete;
  PoisonOnFault& operator=(const PoisonOnFault&) = delete;

 private:
  const ConnectionState& state_;
  std::optional<std::uint64_t> change_count_;
  int uncaught_;
};

}  // namespace

std::expected<void, SqlError> legacy_recovery_gate(const SchemaCache& schema, const Statement& statement) {
  const auto& reason = schema.legacy_recovery_reason();
  if (!reason) return {};
  switch (statement.kind()) {
    case StatementKind::DropTable:
    case StatementKind::DropIndex:
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::SetTimezone: return {};
    case StatementKind::AlterTable:
      if (statement.get_if<AlterTableStmt>()->op.is<AlterTableOp::DropColumn>()) return {};
      break;
    default: break;
  }
  return std::unexpected(legacy_recovery_error(*reason));
}

SqlError legacy_recovery_error(std::string_view reason) {
  return SqlError::unsupported("legacy catalog recovery required: " + std::string(reason) +
                               "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every "
                               "volatile persisted expression is removed");
}

std::expected<void, SqlError> failure_mark_gate(const txn::WriteTxn& txn) {
  switch (txn.state()) {
    case txn::WriteTxnState::Active: return {};
    case txn::WriteTxnState::Interrupted:
      return std::unexpected(SqlError::storage(io::StorageError::TransactionFailed{true, false}));
    case txn::WriteTxnState::IdSpaceExhausted:
      return std::unexpected(SqlError::storage(io::StorageError::TxnIdExhausted{}));
    case txn::WriteTxnState::Failed:
      return std::unexpected(SqlError::storage(io::StorageError::TransactionFailed{false, false}));
  }
  return {};
}

std::expected<txn::WriteTxn, SqlError> begin_statement_write(const ConnectionState& state, core::Database& database) {
  std::optional<txn::WriterTurn> turn;
  if (state.busy_timeout) {
    auto taken = txn::WriterTurn::take(database.manager(), core::statement_cancel_token(database).get(),
                                       state.busy_timeout);
    if (!taken) return std::unexpected(SqlError::storage(std::move(taken.error())));
    turn.emplace(std::move(*taken));
  }
  // Built on the turn, the transaction keeps the writer after the turn
  // ends here, until it commits or is dropped.
  auto begun = database.begin_write();
  if (!begun) return std::unexpected(SqlError::storage(std::move(begun.error())));
  return std::move(*begun);
}

std::expected<std::uint64_t, SqlError> commit_write_transaction(WriteTransaction& write, SchemaCache& schema) {
  // A spoiled transaction is refused before any check reads through it.
  if (auto refused = write.txn.spoiled_refusal()) return std::unexpected(SqlError::storage(std::move(*refused)));
  // A sync apply's unique keys first: the foreign-key checks find parents
  // and children through those indexes.
  if (SyncApplyScope* scope = sync_apply_scope()) {
    const auto contested = std::exchange(scope->contested, {});
    const auto parent_checks = std::exchange(scope->parent_checks, {});
    if (auto settled = settle_contested_unique_keys(write.txn, schema, contested); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    if (auto checked = run_parent_key_checks(write.txn, schema, parent_checks); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = check_deferred_foreign_keys(write.txn, schema, std::move(write.deferred_fk_checks)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto committed = commit_with_ann_bookkeeping(std::move(write.txn), schema);
  if (!committed) return std::unexpected(SqlError::storage(std::move(committed.error())));
  return *committed;
}

void mark_failed_after(txn::WriteTxn& txn, const SqlError& error) {
  txn.mark_failed(error.is_interrupted() ? txn::WriteTxnState::Interrupted : txn::WriteTxnState::Failed);
}

StatementResult execute_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                  std::span<const Value> parameters, NamesChecked* names) {
  auto inner = [&] { return run_statement(state, database, statement, parameters, names); };
  return execute_in_chosen_transaction(state, database, statement, inner);
}

namespace {

StatementResult run_in_chosen_transaction(ConnectionState& state, core::Database& database,
                                          const Statement& statement, InnerRun inner, std::optional<bool> mutates) {
  const StatementKind kind = statement.kind();
  if (state.transaction.is_open() || is_transaction_control(kind) || kind == StatementKind::SetTimezone) {
    return inner();
  }
  if (owns_transaction(statement)) {
    txn::ReadTxn snapshot = database.begin_read();
    if (auto refreshed = state.schema.refresh(snapshot, database); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    return inner();
  }

  // The cheapest undo that suffices: nothing for a read, the trackers for
  // DML, a snapshot for DDL.
  const bool writes = mutates ? *mutates : statement_mutates(statement);
  StatementTransaction implicit(state, database);
  auto begun = writes ? implicit.begin_write(is_ddl_statement(statement) ? CacheUndo::WholeCache : CacheUndo::NameSets)
                      : implicit.begin_read();
  if (!begun) return std::unexpected(std::move(begun.error()));
  implicit.install();
  StatementResult result = implicit.end(inner());
  drain_deferred_temp_drops(database);
  return result;
}

}  // namespace

StatementResult execute_in_chosen_transaction(ConnectionState& state, core::Database& database,
                                              const Statement& statement, InnerRun inner,
                                              std::optional<bool> mutates) {
  // Memory that runs out unnamed deeper down is named by the statement.
  return platform::naming_out_of_memory({"out of memory while running ", statement_sql_name(statement.kind())},
                                        [&] { return run_in_chosen_transaction(state, database, statement, inner,
                                                                               mutates); });
}

StatementResult run_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                              std::span<const Value> parameters, NamesChecked* names) {
  auto inner = [&] { return with_statement_context(state, database, statement, parameters); };
  return run_gated(state, database, statement, in_ending_set(statement.kind()), inner, std::nullopt, names);
}

StatementResult run_gated(ConnectionState& state, core::Database& database, const Statement& statement, bool ending,
                          InnerRun inner, std::optional<bool> mutates_known, NamesChecked* names) {
  if (auto gate = legacy_recovery_gate(state.schema, statement); !gate) return std::unexpected(std::move(gate.error()));
  if (auto gate = check_read_matviews_populated(state.schema, statement); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  drain_deferred_temp_drops(database);
  const buffer::SharedCancelToken& token = core::statement_cancel_token(database);
  const bool mutates = mutates_known ? *mutates_known : statement_mutates(statement);
  if (state.transaction.write && !ending) {
    if (auto gate = failure_mark_gate(state.transaction.write->txn); !gate) {
      return std::unexpected(std::move(gate.error()));
    }
  }
  // Most statements find the token they would set: a copy-assign of it
  // would touch its shared count twice for nothing.
  if (state.transaction.write) {
    if (state.transaction.write->txn.cancel_token() != token) state.transaction.write->txn.set_cancel_token(token);
  } else if (state.transaction.read) {
    if (state.transaction.read->cancel_token() != token) state.transaction.read->set_cancel_token(token);
  }
  if (buffer::is_cancelled(token) && !ending) return std::unexpected(SqlError::interrupted());
  if (names == nullptr || !names->done) {
    if (auto resolved = check_statement_names(state.schema, statement); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    if (names != nullptr) names->done = true;
  }

  const bool explicit_statement = !state.statement_owns_transaction && !ending && state.transaction.is_open();
  std::optional<std::uint64_t> change_count;
  if (explicit_statement && mutates && state.transaction.write) {
    change_count = state.transaction.write->txn.change_count();
  }
  std::optional<TimeZoneSetting> saved_zone;
  std::optional<std::optional<TransactionTimeZone>> saved_transaction_zone;
  if (explicit_statement && statement.kind() == StatementKind::SetTimezone) {
    saved_zone = state.time_zone;
    saved_transaction_zone = state.transaction_time_zone;
  }

  const PoisonOnFault poison(state, change_count);
  StatementResult result = inner();

  // The open transaction holds the token set above; `token` names the
  // thread's kept one, which a nested statement on another database could
  // have replaced.
  const buffer::SharedCancelToken& own = state.transaction.write  ? state.transaction.write->txn.cancel_token()
                                         : state.transaction.read ? state.transaction.read->cancel_token()
                                                                  : token;
  if (result && explicit_statement && buffer::is_cancelled(own)) {
    result = std::unexpected(SqlError::interrupted());
    if (saved_zone) {
      state.time_zone = std::move(*saved_zone);
      state.transaction_time_zone = std::move(*saved_transaction_zone);
    }
  }
  if (change_count && !result && state.transaction.write &&
      state.transaction.write->txn.change_count() != *change_count) {
    mark_failed_after(state.transaction.write->txn, result.error());
  }
  drain_deferred_temp_drops(database);
  return result;
}

StatementResult with_statement_context(ConnectionState& state, core::Database& database, const Statement& statement,
                                       std::span<const Value> parameters) {
  StatementScope scope;
  if (auto installed = scope.install(state.time_zone.zone, state.transaction_timestamp, parameters); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  return dispatch_statement(state, database, statement, parameters);
}

}  // namespace roz::sql
