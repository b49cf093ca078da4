#include "sql/connection/concurrent_index.h"

#include <optional>
#include <string>
#include <utility>

#include "sql/connection/statement_transaction.h"
#include "sql/executor/ddl/create_index.h"
#include "sql/executor/ddl/create_table.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/schema_format.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

// The stored, lower-cased name of the statement's table (a TEMP alias
// resolved to its table).
std::string stored_table_name(const SchemaCache& schema, const CreateIndexStmt& create) {
  const TableSchema* cached = schema.get_table(create.table_name);
  return ascii_lower(cached != nullptr ? cached->name : create.table_name);
}

std::expected<TableSchema, SqlError> snapshot_table_record(txn::ReadTxn& read, const std::string& key,
                                                           const std::string& shown) {
  auto record = read.get(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes(key));
  if (!record) {
    if (record.error().is<io::StorageError::TableNotFound>()) return std::unexpected(SqlError::table_not_found(shown));
    return std::unexpected(SqlError::storage(std::move(record.error())));
  }
  if (!*record) return std::unexpected(SqlError::table_not_found(shown));
  return decode_table_schema(**record);
}

// Phase 2 inside the write transaction: everything but the commit; the
// table's new definition, none when IF NOT EXISTS found the index there.
std::expected<std::optional<TableSchema>, SqlError> install_index(ConnectionState& state, core::Database& database,
                                                   txn::WriteTxn& txn, const CreateIndexStmt& create,
                                                   std::optional<SnapshotIndexEntries> prepared) {
  if (const auto& reason = state.schema.legacy_recovery_reason()) {
    return std::unexpected(legacy_recovery_error(*reason));
  }
  const std::string key = stored_table_name(state.schema, create);
  auto table = read_table_record(txn, key, create.table_name);
  if (!table) return std::unexpected(std::move(table.error()));
  std::string name = ascii_lower(create.index_name);
  if (table->find_index(name) != nullptr) {
    if (create.if_not_exists) return std::optional<TableSchema>();
    return std::unexpected(SqlError::index_already_exists(create.index_name));
  }
  auto index = build_index_def(create, *table, std::move(name));
  if (!index) return std::unexpected(std::move(index.error()));
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  {
    auto plan = IndexKeyPlan::compile(*table, *index, cancel);
    if (!plan) return std::unexpected(std::move(plan.error()));
    const std::string tree = index_tree_name(key, index->name);
    if (auto made = ensure_schema_table(txn); !made) return std::unexpected(std::move(made.error()));
    if (auto made = txn.create_table(txn::name_bytes(tree)); !made) {
      return std::unexpected(SqlError::storage(std::move(made.error())));
    }
    // A commit since the snapshot may have changed the rows: compute again.
    if (!prepared || prepared->generation != database.manager().generation()) {
      auto entries = collect_index_entries(*plan, txn, key);
      if (!entries) return std::unexpected(std::move(entries.error()));
      prepared = SnapshotIndexEntries{std::move(*entries), 0};
    }
    if (auto inserted = fts_index_insert(*index, cancel, txn, tree, std::move(prepared->entries)); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  table->indexes.push_back(std::move(*index));
  if (auto saved = save_table_schema(txn, *table); !saved) return std::unexpected(std::move(saved.error()));
  return std::optional<TableSchema>(std::move(*table));
}

}  // namespace

StatementResult create_index_concurrently(ConnectionState& state, core::Database& database,
                                          const CreateIndexStmt& create) {
  auto prepared = prepare_index_in_snapshot(state, database, create);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return install_prepared_index(state, database, create, std::move(*prepared));
}

std::expected<std::optional<SnapshotIndexEntries>, SqlError> prepare_index_in_snapshot(
    ConnectionState& state, core::Database& database, const CreateIndexStmt& create) {
  txn::ReadTxn read = database.begin_read();
  if (auto refreshed = state.schema.refresh(read, database); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  if (const auto& reason = state.schema.legacy_recovery_reason()) {
    return std::unexpected(legacy_recovery_error(*reason));
  }
  const std::string key = stored_table_name(state.schema, create);
  auto table = snapshot_table_record(read, key, create.table_name);
  if (!table) return std::unexpected(std::move(table.error()));
  std::string name = ascii_lower(create.index_name);
  if (table->find_index(name) != nullptr) return std::optional<SnapshotIndexEntries>();
  auto index = build_index_def(create, *table, std::move(name));
  if (!index) return std::unexpected(std::move(index.error()));
  auto plan = IndexKeyPlan::compile(*table, *index, cancel_flag_of(read.cancel_token()));
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto entries = collect_index_entries_snapshot(*plan, read, key);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return std::optional<SnapshotIndexEntries>(SnapshotIndexEntries{std::move(*entries), read.generation()});
}

StatementResult install_prepared_index(ConnectionState& state, core::Database& database,
                                       const CreateIndexStmt& create, std::optional<SnapshotIndexEntries> prepared) {
  StatementTransaction own(state, database);
  if (auto begun = own.begin_write(CacheUndo::BuiltOnly); !begun) return std::unexpected(std::move(begun.error()));
  auto table = install_index(state, database, own.write().txn, create, std::move(prepared));
  if (!table) return own.end(std::unexpected(std::move(table.error())));
  // IF NOT EXISTS of an index that is there: nothing is written.
  if (!*table) {
    own.roll_back();
    return ExecutionResult::done();
  }
  if (auto committed = own.end(ExecutionResult::done()); !committed) return committed;
  state.schema.put_table(std::move(**table));
  return ExecutionResult::done();
}

}  // namespace roz::sql
