#include "sql/connection/transaction_control.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sql/connection/routing.h"
#include "sql/convert/expr_restrictions.h"
#include "sql/datetime/datetime_context.h"
#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/schema/table_map.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

bool same_zone(const TimeZone& a, const TimeZone& b) { return a.is_fixed() == b.is_fixed() && a.name() == b.name(); }

// The innermost savepoint of that name.
std::optional<std::size_t> find_savepoint(const ConnectionState& state, std::string_view name) {
  for (std::size_t i = state.savepoints.size(); i-- > 0;) {
    if (state.savepoints[i].name == name) return i;
  }
  return std::nullopt;
}

void end_explicit(ConnectionState& state, bool committed) {
  end_transaction_time_zone(state, committed);
  state.savepoints.clear();
  state.transaction_timestamp.reset();
}

// Replaces the cache by a fresh load of the committed catalog. The TEMP
// aliases the transaction began with come back when their tables are still
// there (a DROP TABLE undone), those of tables it created do not.
StatementResult reload_into(ConnectionState& state, core::Database& database, StatementResult outcome,
                            const AliasMap& aliases_at_begin) {
  auto fresh = reload_catalog(database);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  state.schema.replace_after_reload(std::move(*fresh));
  for (const auto& [name, stored] : aliases_at_begin) {
    if (!state.schema.aliases().contains(name) && state.schema.tables().contains(stored)) {
      state.schema.set_alias(name, stored);
    }
  }
  return outcome;
}

// Drops the open transaction without committing it and ends its scope; the
// TEMP aliases a write transaction began with, none for a read snapshot.
std::optional<AliasMap> drop_explicit(ConnectionState& state) noexcept {
  std::optional<AliasMap> aliases_at_begin;
  if (state.transaction.write) aliases_at_begin.emplace(std::move(state.transaction.write->aliases_at_begin));
  state.transaction.write.reset();
  state.transaction.read.reset();
  end_explicit(state, false);
  return aliases_at_begin;
}

// A fault that unwinds through BEGIN, COMMIT or ROLLBACK (an exhausted
// heap, any exception) leaves no explicit transaction behind: it is
// dropped, its clock and time-zone scope end as a rollback's, and the
// schema cache, which may show what the transaction did, reloads at the
// next statement. Without a fault it does nothing.
class EndExplicitOnFault {
 public:
  explicit EndExplicitOnFault(ConnectionState& state) noexcept
      : state_(state), uncaught_(std::uncaught_exceptions()) {}
  ~EndExplicitOnFault() {
    if (std::uncaught_exceptions() <= uncaught_) return;
    (void)drop_explicit(state_);
    state_.schema.forget_after_fault();
  }
  EndExplicitOnFault(const EndExplicitOnFault&) = delete;
  EndExplicitOnFault& operator=(const EndExplicitOnFault&) = delete;

 private:
  ConnectionState& state_;
  int uncaught_;
};

StatementResult begin(ConnectionState& state, core::Database& database, const Statement::Begin& begin) {
  if (state.transaction.is_open()) return std::unexpected(SqlError::transaction_already_active());
  const EndExplicitOnFault unwinding(state);
  const std::int64_t start = system_clock_micros();
  if (begin.access_mode == AccessMode::ReadOnly) {
    txn::ReadTxn snapshot = database.begin_read();
    if (auto refreshed = state.schema.refresh(snapshot, database); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    state.transaction.read.emplace(std::move(snapshot));
  } else {
    auto begun = begin_statement_write(state, database);
    if (!begun) return std::unexpected(std::move(begun.error()));
    auto write = std::make_unique<WriteTransaction>(std::move(*begun));
    if (auto refreshed = state.schema.refresh_write(write->txn, database); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    write->aliases_at_begin = state.schema.aliases();
    state.transaction.write = std::move(write);
  }
  begin_transaction_time_zone(state);
  state.transaction_timestamp = start;
  return ExecutionResult::done();
}

StatementResult commit(ConnectionState& state, core::Database& database) {
  if (!state.transaction.is_open()) return std::unexpected(SqlError::no_active_transaction());
  const EndExplicitOnFault unwinding(state);
  std::unique_ptr<WriteTransaction> write = std::move(state.transaction.write);
  state.transaction.read.reset();
  StatementResult outcome = ExecutionResult::done();
  AliasMap aliases_at_begin;
  if (write) {
    if (buffer::is_cancelled(write->txn.cancel_token())) {
      // COMMIT under a tripped token writes nothing; it says that the
      // transaction is gone, as for one a cancelled statement spoiled.
      outcome = std::unexpected(SqlError::storage(io::StorageError::TransactionFailed{true, true}));
    } else if (auto committed = commit_write_transaction(*write, state.schema); !committed) {
      outcome = std::unexpected(std::move(committed.error()));
    }
    aliases_at_begin = std::move(write->aliases_at_begin);
    write.reset();
  }
  end_explicit(state, outcome.has_value());
  if (outcome) return outcome;
  return reload_into(state, database, std::move(outcome), aliases_at_begin);
}

StatementResult rollback(ConnectionState& state, core::Database& database) {
  if (!state.transaction.is_open()) return std::unexpected(SqlError::no_active_transaction());
  const EndExplicitOnFault unwinding(state);
  const std::optional<AliasMap> aliases_at_begin = drop_explicit(state);
  if (!aliases_at_begin) return ExecutionResult::done();
  return reload_into(state, database, ExecutionResult::done(), *aliases_at_begin);
}

StatementResult savepoint(ConnectionState& state, const Statement::Savepoint& savepoint) {
  if (!state.transaction.write) return std::unexpected(SqlError::no_active_transaction());
  Savepoint entry;
  entry.time_zone = state.time_zone;
  entry.commit_time_zone = state.transaction_time_zone ? state.transaction_time_zone->second : state.time_zone;
  entry.name = savepoint.name;
  state.savepoints.push_back(std::move(entry));
  return ExecutionResult::done();
}

StatementResult release_savepoint(ConnectionState& state, const std::string& name) {
  if (!state.transaction.is_open()) return std::unexpected(SqlError::no_active_transaction());
  const auto found = find_savepoint(state, name);
  if (!found) return std::unexpected(SqlError::savepoint_not_found(name));
  state.savepoints.resize(*found);
  return ExecutionResult::done();
}

StatementResult rollback_to(ConnectionState& state, const std::string& name) {
  if (!state.transaction.is_open()) return std::unexpected(SqlError::no_active_transaction());
  const auto found = find_savepoint(state, name);
  if (!found) return std::unexpected(SqlError::savepoint_not_found(name));
  std::shared_ptr<SavepointUndo> undo = std::move(state.savepoints[*found].undo);
  if (undo) {
    // Savepoints sharing the record were taken at this same state; after
    // going back to it they capture it again before the next change.
    for (Savepoint& other : state.savepoints) {
      if (other.undo == undo) other.undo.reset();
    }
    if (!state.transaction.write || !undo->txn) return std::unexpected(SqlError::no_active_transaction());
    WriteTransaction& write = *state.transaction.write;
    if (auto back = write.txn.rollback_to(std::move(*undo->txn)); !back) {
      return std::unexpected(SqlError::storage(std::move(back.error())));
    }
    state.schema.restore(std::move(undo->schema));
    if (state.temp_tables.size() > undo->temp_tables) state.temp_tables.resize(undo->temp_tables);
    if (write.deferred_fk_checks.size() > undo->deferred_fk_checks) {
      write.deferred_fk_checks.resize(undo->deferred_fk_checks);
    }
  }
  state.savepoints.resize(*found + 1);
  const Savepoint& kept = state.savepoints.back();
  state.time_zone = kept.time_zone;
  if (state.transaction_time_zone) state.transaction_time_zone->second = kept.commit_time_zone;
  return ExecutionResult::done();
}

// The first stored definition that evaluates JSON path under the session
// zone, described for the refusal.
std::optional<std::string> session_zone_definition(const SchemaCache& schema) {
  for (const TableSchema* table : tables_by_name(schema.tables())) {
    for (const ColumnDef& column : table->columns()) {
      if (column.generated_expr && uses_session_json_path(*column.generated_expr)) {
        return "generated column \"" + table->name + "." + column.name + "\"";
      }
    }
    for (const IndexDef& index : table->indexes) {
      for (const IndexKey& key : index.keys) {
        const auto* expression = std::get_if<IndexKeyExpression>(&key);
        if (expression != nullptr && expression->expr && uses_session_json_path(*expression->expr)) {
          return "expression key of index \"" + index.name + "\" on table \"" + table->name + "\"";
        }
      }
      if (index.predicate_expr && uses_session_json_path(*index.predicate_expr)) {
        return "predicate of partial index \"" + index.name + "\" on table \"" + table->name + "\"";
      }
    }
  }
  return std::nullopt;
}

StatementResult set_time_zone(ConnectionState& state, const Statement::SetTimezone& set) {
  if (set.local && !state.transaction.is_open()) return std::unexpected(SqlError::no_active_transaction());
  TimeZoneSetting next;
  if (const auto* named = set.zone.get_if<TimeZoneSpec::Named>()) {
    auto zone = resolve_time_zone(named->name);
    if (!zone) return std::unexpected(std::move(zone.error()));
    next.zone = *zone;
    next.name = std::string(trim_ascii_space(named->name));
  } else if (const auto* offset = set.zone.get_if<TimeZoneSpec::OffsetSeconds>()) {
    auto zone = utc_offset_zone(offset->seconds);
    if (!zone) return std::unexpected(std::move(zone.error()));
    next.zone = *zone;
    next.name = format_offset_hhmm(offset->seconds);
  }
  const bool void_change = same_zone(next.zone, state.time_zone.zone);
  if (const auto& reason = state.schema.legacy_recovery_reason()) {
    if (void_change) return ExecutionResult::done();
    return std::unexpected(legacy_recovery_error(*reason));
  }
  if (auto definition = session_zone_definition(state.schema)) {
    if (void_change) return ExecutionResult::done();
    return std::unexpected(SqlError::unsupported("cannot change the session time zone while " + *definition +
                                                 " uses session-dependent JSON path evaluation; rewrite or "
                                                 "drop/recreate that definition first"));
  }
  if (!set.local && state.transaction_time_zone) state.transaction_time_zone->second = next;
  state.time_zone = std::move(next);
  return ExecutionResult::done();
}

}  // namespace

void begin_transaction_time_zone(ConnectionState& state) {
  state.transaction_time_zone.emplace(state.time_zone, state.time_zone);
}

void end_transaction_time_zone(ConnectionState& state, bool committed) {
  if (!state.transaction_time_zone) return;
  TransactionTimeZone scope = std::move(*state.transaction_time_zone);
  state.transaction_time_zone.reset();
  state.time_zone = committed ? std::move(scope.second) : std::move(scope.first);
}

void abandon_transaction(ConnectionState& state, core::Database& database) noexcept {
  if (!state.transaction.is_open()) return;
  const std::optional<AliasMap> aliases_at_begin = drop_explicit(state);
  if (!aliases_at_begin) return;
  try {
    if (reload_into(state, database, ExecutionResult::done(), *aliases_at_begin)) return;
  } catch (...) {
    // Reloaded at the next statement instead.
  }
  state.schema.forget_after_fault();
}

std::expected<SchemaCache, SqlError> reload_catalog(core::Database& database) {
  txn::ReadTxn snapshot = database.begin_read();
  // The transaction has ended already: a tripped token must not leave the
  // connection without its catalog, nor report a done ROLLBACK as failed.
  snapshot.set_cancel_token(nullptr);
  return load_catalog(database, snapshot);
}

std::expected<void, SqlError> capture_savepoint_undo(ConnectionState& state) {
  if (!state.transaction.write) return {};
  const bool lacking = std::any_of(state.savepoints.begin(), state.savepoints.end(),
                                   [](const Savepoint& s) { return s.undo == nullptr; });
  if (!lacking) return {};
  WriteTransaction& write = *state.transaction.write;
  auto taken = write.txn.savepoint();
  if (!taken) return std::unexpected(SqlError::storage(std::move(taken.error())));
  auto undo = std::make_shared<SavepointUndo>();
  undo->schema = state.schema.snapshot();
  undo->txn.emplace(std::move(*taken));
  undo->temp_tables = state.temp_tables.size();
  undo->deferred_fk_checks = write.deferred_fk_checks.size();
  for (Savepoint& s : state.savepoints) {
    if (!s.undo) s.undo = undo;
  }
  return {};
}

StatementResult dispatch_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                   std::span<const Value> parameters) {
  switch (statement.kind()) {
    case StatementKind::Begin: return begin(state, database, *statement.get_if<Statement::Begin>());
    case StatementKind::Commit: return commit(state, database);
    case StatementKind::Rollback: return rollback(state, database);
    case StatementKind::Savepoint: return savepoint(state, *statement.get_if<Statement::Savepoint>());
    case StatementKind::ReleaseSavepoint:
      return release_savepoint(state, statement.get_if<Statement::ReleaseSavepoint>()->name);
    case StatementKind::RollbackTo: return rollback_to(state, statement.get_if<Statement::RollbackTo>()->name);
    case StatementKind::SetTimezone:
      return set_time_zone(state, *statement.get_if<Statement::SetTimezone>());
    case StatementKind::CreateTable: {
      const auto& create = *statement.get_if<CreateTableStmt>();
      if (auto ok = check_user_object_names(statement); !ok) return std::unexpected(std::move(ok.error()));
      if (create.temporary) return create_temp_table(state, database, create, parameters);
      return route_statement(state, database, statement, parameters);
    }
    case StatementKind::AlterTable:
    case StatementKind::CreateIndex:
    case StatementKind::CreateView:
    case StatementKind::CreateMaterializedView:
    case StatementKind::CreateTrigger:
      if (auto ok = check_user_object_names(statement); !ok) return std::unexpected(std::move(ok.error()));
      return route_statement(state, database, statement, parameters);
    case StatementKind::Insert:
      if (state.transaction.write) {
        if (auto captured = capture_savepoint_undo(state); !captured) {
          return std::unexpected(std::move(captured.error()));
        }
        return execute_dml(state, database, *state.transaction.write, *statement.get_if<InsertStmt>(), parameters);
      }
      return route_statement(state, database, statement, parameters);
    default: return route_statement(state, database, statement, parameters);
  }
}

}  // namespace roz::sql
