#include "sql/executor/ddl/drop_table.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "sql/executor/ddl/matviews.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/write/table_changes.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/index_fill.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

std::expected<void, SqlError> drop_tree(txn::WriteTxn& txn, std::string_view name) {
  if (auto dropped = txn.drop_table(txn::name_bytes(name)); !dropped) {
    return std::unexpected(SqlError::storage(dropped.error()));
  }
  return {};
}

std::expected<std::uint64_t, SqlError> clear_tree(txn::WriteTxn& txn, std::string_view name) {
  auto cleared = txn.clear_table(txn::name_bytes(name));
  if (!cleared) return std::unexpected(SqlError::storage(cleared.error()));
  return *cleared;
}

std::expected<void, SqlError> erase_catalog_key(txn::WriteTxn& txn, std::string_view catalog, std::string_view key) {
  if (auto erased = txn.erase(txn::name_bytes(catalog), txn::name_bytes(key)); !erased) {
    return std::unexpected(SqlError::storage(erased.error()));
  }
  return {};
}

}  // namespace

std::expected<void, SqlError> delete_schema_row(txn::WriteTxn& txn, std::string_view table) {
  auto erased = txn.erase(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes(ascii_lower(table)));
  if (!erased) {
    if (erased.error().is<io::StorageError::TableNotFound>()) {
      return std::unexpected(SqlError::table_not_found(std::string(table)));
    }
    return std::unexpected(SqlError::storage(erased.error()));
  }
  return {};
}

std::expected<void, SqlError> delete_trigger_row(txn::WriteTxn& txn, std::string_view trigger) {
  ROZ_EX_CHECK(ensure_catalog_table(txn, kTriggersCatalogTable));
  return erase_catalog_key(txn, kTriggersCatalogTable, ascii_lower(trigger));
}

std::expected<ExecutionResult, SqlError> execute_drop_table(DdlContext& ctx, const DropTableStmt& stmt) {
  const std::string name = ascii_lower(stmt.name);
  if (!ctx.cache.is_matview_or_alias(name)) {
    if (stmt.if_exists) return ExecutionResult::done();
    return std::unexpected(SqlError::table_not_found(stmt.name));
  }
  if (ctx.cache.get_matview(name) != nullptr) {
    return std::unexpected(SqlError::unsupported("'" + stmt.name + "' is not a table; use DROP MATERIALIZED VIEW"));
  }
  const TableSchema* table = ctx.cache.get_table(name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(stmt.name));
  ROZ_EX_CHECK(drop_stored_table(ctx, *table));
  return ExecutionResult::done();
}

std::expected<void, SqlError> drop_stored_table(DdlContext& ctx, const TableSchema& table,
                                                std::span<const std::string> dropped_with) {
  const std::string stored = table.name;
  for (const FkChild& child : ctx.cache.fk_children(stored)) {
    if (child.table == stored || std::find(dropped_with.begin(), dropped_with.end(), child.table) != dropped_with.end()) {
      continue;
    }
    return std::unexpected(SqlError::foreign_key_violation("cannot drop table '" + stored +
                                                           "': referenced by foreign key in '" + child.table + "'"));
  }
  std::vector<std::string> entry_tables;
  for (const IndexDef& index : table.indexes) entry_tables.push_back(index_tree_name(stored, index.name));
  std::vector<std::string> triggers;
  if (auto list = ctx.cache.triggers().find(ascii_lower(stored)); list != ctx.cache.triggers().end()) {
    for (const TriggerDef& trigger : list->second) triggers.push_back(trigger.name);
  }

  ROZ_EX_CHECK(drop_ann_segment_table(ctx.txn, stored));
  for (const std::string& tree : entry_tables) ROZ_EX_CHECK(drop_tree(ctx.txn, tree));
  ROZ_EX_CHECK(drop_tree(ctx.txn, stored));
  for (const std::string& trigger : triggers) ROZ_EX_CHECK(delete_trigger_row(ctx.txn, trigger));
  ROZ_EX_CHECK(delete_schema_row(ctx.txn, stored));

  for (const std::string& trigger : triggers) ctx.cache.remove_trigger(trigger);
  ctx.cache.remove_table(stored);
  return {};
}

std::expected<ExecutionResult, SqlError> execute_truncate(DdlContext& ctx, const TruncateStmt& stmt) {
  std::vector<std::string> names;
  for (const std::string& name : stmt.tables) names.push_back(ascii_lower(name));
  // Foreign keys and the tables that hold them are known by their stored
  // names (a TEMP table's differs from the one written); a key an older
  // build recorded under the written name counts too.
  std::unordered_set<std::string> truncated;
  for (const std::string& name : names) {
    if (const TableSchema* table = ctx.cache.get_table(name)) truncated.insert(table->name);
  }
  std::vector<const TableSchema*> tables;
  for (const std::string& name : names) {
    if (!ctx.cache.is_matview_or_alias(name)) return std::unexpected(SqlError::table_not_found(name));
    if (ctx.cache.get_matview(name) != nullptr) return std::unexpected(matview_is_read_only(name));
    const TableSchema* table = ctx.cache.get_table(name);
    if (table == nullptr) return std::unexpected(SqlError::table_not_found(name));
    std::vector<std::string_view> parents = {table->name};
    if (name != table->name) parents.push_back(name);
    for (std::string_view parent : parents) {
      for (const FkChild& child : ctx.cache.fk_children(parent)) {
        if (truncated.contains(child.table)) continue;
        return std::unexpected(SqlError::foreign_key_violation(
            "cannot truncate table '" + name + "': referenced by foreign key in '" + child.table + "'"));
      }
    }
    tables.push_back(table);
  }
  std::uint64_t total = 0;
  for (const TableSchema* table : tables) {
    // The trees are the table's own, under the name its schema records (a
    // TEMP table's or a materialised view's stored name, not the one used).
    ROZ_EX_TRY(removed, clear_tree(ctx.txn, table->name));
    total += removed;
    for (const IndexDef& index : table->indexes) {
      ROZ_EX_TRY(entries, clear_tree(ctx.txn, index_tree_name(table->name, index.name)));
      static_cast<void>(entries);
    }
    ctx.cache.mark_table_dirty(table->name);
    ROZ_EX_CHECK(drop_ann_segment_table(ctx.txn, table->name));
  }
  return ExecutionResult::rows_affected(total);
}

}  // namespace roz::sql
