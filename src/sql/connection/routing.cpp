#include "sql/connection/routing.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sql/connection/concurrent_index.h"
#include "sql/connection/concurrent_refresh.h"
#include "sql/connection/statement_transaction.h"
#include "sql/connection/transaction_control.h"
#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/executor/dml/dml.h"
#include "sql/schema/catalog_source.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

constexpr std::array<std::string_view, 6> kHiddenPrefixes = {"__temp_", "__idx_", "__pk_", "__fk_", "__uq_", "__annseg_"};

ExecContext write_context(ConnectionState& state, core::Database& database, WriteTransaction& write,
                          std::span<const Value> parameters) {
  return ExecContext{database, state.schema, &write.txn, nullptr, &write.deferred_fk_checks, parameters,
                     state.connection_id};
}

bool cancelled(const buffer::SharedCancelToken& token) { return buffer::is_cancelled(token); }

}  // namespace

std::expected<void, SqlError> check_user_object_name(std::string_view kind, std::string_view name) {
  const std::string lowered = ascii_lower(name);
  for (std::string_view prefix : kHiddenPrefixes) {
    if (lowered.starts_with(prefix)) {
      return std::unexpected(SqlError::invalid_value(std::string(kind) + " name \"" + std::string(name) +
                                                     "\" begins with the reserved prefix \"" +
                                                     std::string(prefix) + "\""));
    }
  }
  return {};
}

std::expected<void, SqlError> check_user_table_name(std::string_view name) {
  return check_user_object_name("table", name);
}

std::expected<void, SqlError> check_user_object_names(const Statement& statement) {
  auto constraint = [](const std::optional<std::string>& name) -> std::expected<void, SqlError> {
    if (!name) return {};
    return check_user_object_name("constraint", *name);
  };
  auto column = [&](const ColumnSpec& declared) { return constraint(declared.check_name); };
  if (const auto* create = statement.get_if<CreateTableStmt>()) {
    if (auto ok = check_user_table_name(create->name); !ok) return ok;
    for (const ColumnSpec& declared : create->columns) {
      if (auto ok = column(declared); !ok) return ok;
    }
    for (const TableCheckConstraint& check : create->check_constraints) {
      if (auto ok = constraint(check.name); !ok) return ok;
    }
    for (const ForeignKeyDef& fk : create->foreign_keys) {
      if (auto ok = constraint(fk.name); !ok) return ok;
    }
    for (const UniqueIndexDef& unique : create->unique_indices) {
      if (auto ok = constraint(unique.name); !ok) return ok;
    }
    return {};
  }
  if (const auto* alter = statement.get_if<AlterTableStmt>()) {
    if (const auto* rename = alter->op.get_if<AlterTableOp::RenameTable>()) return check_user_table_name(rename->new_name);
    if (const auto* add = alter->op.get_if<AlterTableOp::AddColumn>()) {
      if (auto ok = column(add->column); !ok) return ok;
      if (add->foreign_key) return constraint(add->foreign_key->name);
    }
    return {};
  }
  if (const auto* index = statement.get_if<CreateIndexStmt>()) return check_user_object_name("index", index->index_name);
  if (const auto* view = statement.get_if<CreateViewStmt>()) return check_user_object_name("view", view->name);
  if (const auto* matview = statement.get_if<CreateMatviewStmt>()) {
    return check_user_object_name("materialized view", matview->name);
  }
  if (const auto* trigger = statement.get_if<CreateTriggerStmt>()) return check_user_object_name("trigger", trigger->name);
  return {};
}

StatementResult route_statement(ConnectionState& state, core::Database& database, const Statement& statement,
                                std::span<const Value> parameters) {
  const bool mutates = statement_mutates(statement);
  // EXPLAIN ANALYZE gets the read route's own refusal.
  if (state.transaction.read && mutates && !statement.is<Statement::Explain>()) return read_only_refusal();
  StatementResult result;
  if (state.transaction.write) {
    if (mutates) {
      if (auto captured = capture_savepoint_undo(state); !captured) {
        return std::unexpected(std::move(captured.error()));
      }
    }
    result = execute_in_write_transaction(state, database, *state.transaction.write, statement, parameters);
  } else if (state.transaction.read) {
    result = execute_in_read_transaction(state, database, *state.transaction.read, statement, parameters);
  } else {
    result = execute_without_transaction(state, database, statement, parameters);
  }
  if (result) {
    if (const auto* drop = statement.get_if<DropTableStmt>()) state.schema.remove_alias(ascii_lower(drop->name));
  }
  return result;
}

StatementResult execute_in_write_transaction(ConnectionState& state, core::Database& database,
                                             WriteTransaction& write, const Statement& statement,
                                             std::span<const Value> parameters) {
  if (auto gate = legacy_recovery_gate(state.schema, statement); !gate) return std::unexpected(std::move(gate.error()));
  if (auto gate = failure_mark_gate(write.txn); !gate) return std::unexpected(std::move(gate.error()));
  if (cancelled(write.txn.cancel_token())) return std::unexpected(SqlError::interrupted());
  ExecContext context = write_context(state, database, write, parameters);
  StatementResult result = run_write_executor(context, statement);
  if (result && is_ddl_statement(statement)) {
    auto identity = catalog_identity_for_write(write.txn);
    if (!identity) return std::unexpected(std::move(identity.error()));
    state.schema.record_catalog_identity(*identity);
  }
  return result;
}

StatementResult execute_in_read_transaction(ConnectionState& state, core::Database& database, txn::ReadTxn& read,
                                            const Statement& statement, std::span<const Value> parameters) {
  if (auto gate = legacy_recovery_gate(state.schema, statement); !gate) return std::unexpected(std::move(gate.error()));
  if (cancelled(read.cancel_token())) return std::unexpected(SqlError::interrupted());
  ExecContext context{database, state.schema, nullptr, &read, nullptr, parameters, state.connection_id};
  return run_read_executor(context, statement);
}

StatementResult execute_without_transaction(ConnectionState& state, core::Database& database,
                                            const Statement& statement, std::span<const Value> parameters) {
  if (cancelled(database.cancel_token())) return std::unexpected(SqlError::interrupted());
  if (owns_transaction(statement)) {
    if (const auto* create = statement.get_if<CreateIndexStmt>()) {
      return create_index_concurrently(state, database, *create);
    }
    if (const auto* refresh = statement.get_if<RefreshMatviewStmt>()) {
      return refresh_matview_concurrently(state, database, *refresh);
    }
    return std::unexpected(SqlError::internal_fault("statement owning its transaction without a route"));
  }
  if (!statement_mutates(statement)) {
    txn::ReadTxn read = database.begin_read();
    if (auto refreshed = state.schema.refresh(read, database); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    return execute_in_read_transaction(state, database, read, statement, parameters);
  }
  StatementTransaction own(state, database);
  const CacheUndo undo = is_ddl_statement(statement) ? CacheUndo::WholeCache : CacheUndo::NameSets;
  if (auto begun = own.begin_write(undo); !begun) return std::unexpected(std::move(begun.error()));
  return own.end(execute_in_write_transaction(state, database, own.write(), statement, parameters));
}

StatementResult execute_dml(ConnectionState& state, core::Database&, WriteTransaction& write,
                            const InsertStmt& insert, std::span<const Value> parameters) {
  if (const auto& reason = state.schema.legacy_recovery_reason()) return std::unexpected(legacy_recovery_error(*reason));
  if (auto gate = failure_mark_gate(write.txn); !gate) return std::unexpected(std::move(gate.error()));
  if (cancelled(write.txn.cancel_token())) return std::unexpected(SqlError::interrupted());
  const std::uint64_t change_count = write.txn.change_count();
  StatementResult result = execute_insert(write.txn, state.schema, insert, parameters, {}, &write.deferred_fk_checks);
  if (result && cancelled(write.txn.cancel_token())) {
    result = std::unexpected(SqlError::interrupted());
  }
  if (!result && write.txn.change_count() != change_count) mark_failed_after(write.txn, result.error());
  return result;
}

StatementResult create_temp_table(ConnectionState& state, core::Database& database, const CreateTableStmt& create,
                                  std::span<const Value> parameters) {
  if (state.transaction.read) return read_only_refusal();
  const std::string user_name = ascii_lower(create.name);
  std::string stored = "__temp_" + std::to_string(state.connection_id) + "_" + user_name;
  if (state.schema.is_matview_or_alias(create.name)) {
    if (create.if_not_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::table_already_exists(create.name));
  }
  if (state.transaction.write) {
    if (auto captured = capture_savepoint_undo(state); !captured) return std::unexpected(std::move(captured.error()));
  }
  CreateTableStmt stored_create = deep_copy(create);
  stored_create.name = stored;
  stored_create.temporary = false;
  const Statement statement(std::move(stored_create));
  StatementResult result =
      state.transaction.write
          ? execute_in_write_transaction(state, database, *state.transaction.write, statement, parameters)
          : execute_without_transaction(state, database, statement, parameters);
  if (!result) return result;
  state.schema.set_alias(user_name, stored);
  state.temp_tables.push_back(std::move(stored));
  return result;
}

}  // namespace roz::sql
