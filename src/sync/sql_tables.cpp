#include "sync/sql_tables.h"

#include <functional>
#include <mutex>
#include <optional>

#include "core/builder.h"
#include "mem/schema.h"
#include "sql/connection/connection.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/schema_script.h"
#include "sql/schema/snapshot_scan.h"

namespace roz::sync {
namespace {

// The tables the memory script creates, read from the script itself.
const std::set<std::string, std::less<>>& memory_fixed_tables() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
    const std::string_view script = mem::kSchemaScript;
    for (std::size_t at = script.find(kCreate); at != std::string_view::npos; at = script.find(kCreate, at)) {
      at += kCreate.size();
      const std::size_t end = script.find_first_of(" (", at);
      out.emplace(script.substr(at, end - at));
    }
    return out;
  }();
  return names;
}

constexpr std::string_view kMemoryRegistry[] = {"memory_meta", "memory_regions"};

using Definitions = std::map<std::string, ByteString, std::less<>>;

// `_schema`'s entries: table name to stored definition.
std::expected<Definitions, sql::SqlError> stored_definitions(txn::ReadTxn& snapshot) {
  Definitions out;
  auto schema = sql::scan_catalog_table(snapshot, kSchemaTable, [&](auto key, auto value) -> std::expected<void, sql::SqlError> {
    out.emplace(std::string(key.begin(), key.end()), ByteString(value.begin(), value.end()));
    return {};
  });
  if (!schema && !sql::is_table_not_found(schema.error())) return std::unexpected(std::move(schema.error()));
  return out;
}

// The definitions of `names` among `stored`, in compared form; a name
// without a definition is left out.
std::expected<Definitions, sql::SqlError> compared_definitions(const Definitions& stored,
                                                               std::span<const std::string_view> names) {
  Definitions out;
  for (std::string_view name : names) {
    const auto it = stored.find(name);
    if (it == stored.end()) continue;
    auto table = sql::decode_table_schema(it->second);
    if (!table) return std::unexpected(std::move(table.error()));
    auto bytes = compared_definition(std::move(*table));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.emplace(std::string(name), std::move(*bytes));
  }
  return out;
}

// The memory registry as the memory schema script makes it, learnt once by
// running the script on a scratch in-memory database.
std::expected<Definitions, sql::SqlError> memory_registry() {
  core::DatabaseBuilder builder;
  builder.argon2_profile = core::Argon2Profile::Iot;
  builder.audit.enabled = false;
  static constexpr std::uint8_t kScratch[] = {'m', 'e', 'm'};
  builder.passphrase(kScratch);
  auto database = std::move(builder).create_in_memory();
  if (!database) return std::unexpected(sql::SqlError::storage(std::move(database.error())));
  auto connection = sql::Connection::open(*database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto ran = connection->execute_script(mem::kSchemaScript); !ran) return std::unexpected(std::move(ran.error()));
  txn::ReadTxn snapshot = (*database)->begin_read();
  auto stored = stored_definitions(snapshot);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return compared_definitions(*stored, kMemoryRegistry);
}

// Whether `stored` holds the memory registry with the memory schema's
// definitions.
std::expected<bool, sql::SqlError> holds_memory_engine(const Definitions& stored) {
  for (std::string_view name : kMemoryRegistry) {
    if (!stored.contains(name)) return false;
  }
  // Kept once made; a failure to make it is tried again next time.
  static std::mutex mu;
  static std::optional<Definitions> reference;
  {
    std::lock_guard lock(mu);
    if (!reference) {
      auto made = memory_registry();
      if (!made) return std::unexpected(std::move(made.error()));
      reference = std::move(*made);
    }
  }
  auto mine = compared_definitions(stored, kMemoryRegistry);
  if (!mine) return std::unexpected(std::move(mine.error()));
  return *mine == *reference;
}

}  // namespace

std::expected<ByteString, sql::SqlError> compared_definition(sql::TableSchema table) {
  std::erase_if(table.indexes, [](const sql::IndexDef& index) { return !index.unique && !sql::is_constraint_index(index); });
  return sql::encode_table_schema(table);
}

bool is_memory_table(std::string_view name) {
  if (memory_fixed_tables().contains(name)) return true;
  if (mem::parse_encrypted_atom_table_name(name)) return true;
  // The plain form is the encrypted one without its suffix.
  const std::string encrypted = std::string(name) + "_enc";
  if (auto shape = mem::parse_encrypted_atom_table_name(encrypted))
    return mem::atom_table_name(shape->dim, shape->metric, false) == name;
  return false;
}

TableRole SqlTables::name_role(std::string_view name) const {
  if (name == kSchemaTable) return TableRole::Schema;
  if (name == sql::kViewsCatalogTable || name == sql::kTriggersCatalogTable || name == sql::kMatviewsCatalogTable)
    return TableRole::OtherCatalog;
  if (name.starts_with("__")) return TableRole::Derived;
  if (memory_engine && is_memory_table(name)) return TableRole::Memory;
  return TableRole::Sql;
}

TableRole SqlTables::role(std::string_view name) const {
  const TableRole by_name = name_role(name);
  if (by_name != TableRole::Sql) return by_name;
  if (matviews.contains(name)) return TableRole::Matview;
  return definitions.contains(name) ? TableRole::Sql : TableRole::NotSql;
}

std::expected<SqlTables, sql::SqlError> read_sql_tables(txn::ReadTxn& snapshot) {
  SqlTables out;
  auto definitions = stored_definitions(snapshot);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  out.definitions = std::move(*definitions);
  auto matviews = sql::scan_catalog_table(snapshot, sql::kMatviewsCatalogTable,
                                          [&](auto, auto value) -> std::expected<void, sql::SqlError> {
                                            auto def = sql::decode_matview_entry(value);
                                            if (!def) return std::unexpected(std::move(def.error()));
                                            out.matviews.insert(def->backing_table);
                                            return {};
                                          });
  if (!matviews && !sql::is_table_not_found(matviews.error())) return std::unexpected(std::move(matviews.error()));
  if (out.definitions.contains(kMemoryRegistry[0])) {
    auto engine = holds_memory_engine(out.definitions);
    if (!engine) return std::unexpected(std::move(engine.error()));
    out.memory_engine = *engine;
  }
  return out;
}

std::expected<std::vector<std::string>, sql::SqlError> parents_first(
    const std::map<std::string, ByteString, std::less<>>& tables) {
  std::map<std::string, std::vector<std::string>, std::less<>> parents;
  for (const auto& [name, bytes] : tables) {
    auto def = sql::decode_table_schema(bytes);
    if (!def) return std::unexpected(std::move(def.error()));
    auto& list = parents[name];
    for (const auto& fk : def->foreign_keys) list.push_back(fk.foreign_table);
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> entered;
  // Depth-first, parents emitted before their children; the explicit stack
  // keeps a long chain of keys off the call stack.
  for (const auto& [root, _] : parents) {
    if (entered.contains(root)) continue;
    std::vector<std::pair<std::string, std::size_t>> stack{{root, 0}};
    entered.insert(root);
    while (!stack.empty()) {
      auto& [name, next] = stack.back();
      const std::vector<std::string>& mine = parents[name];
      if (next < mine.size()) {
        const std::string parent = mine[next++];
        if (parents.contains(parent) && entered.insert(parent).second) stack.emplace_back(parent, 0);
        continue;
      }
      out.push_back(name);
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace roz::sync
