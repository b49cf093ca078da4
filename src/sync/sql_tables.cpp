#include "sync/sql_tables.h"

#include <functional>

#include "mem/schema.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_format.h"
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

}  // namespace

bool is_memory_table(std::string_view name) {
  if (memory_fixed_tables().contains(name)) return true;
  if (mem::parse_encrypted_atom_table_name(name)) return true;
  // The plain form is the encrypted one without its suffix.
  const std::string encrypted = std::string(name) + "_enc";
  if (auto shape = mem::parse_encrypted_atom_table_name(encrypted))
    return mem::atom_table_name(shape->dim, shape->metric, false) == name;
  return false;
}

TableRole role_by_name(std::string_view name) {
  if (name == kSchemaTable) return TableRole::Schema;
  if (name == sql::kViewsCatalogTable || name == sql::kTriggersCatalogTable || name == sql::kMatviewsCatalogTable)
    return TableRole::OtherCatalog;
  if (name.starts_with("__")) return TableRole::Derived;
  if (is_memory_table(name)) return TableRole::Memory;
  return TableRole::Sql;
}

TableRole SqlTables::role(std::string_view name) const {
  const TableRole by_name = role_by_name(name);
  if (by_name != TableRole::Sql) return by_name;
  if (matviews.contains(name)) return TableRole::Matview;
  return definitions.contains(name) ? TableRole::Sql : TableRole::NotSql;
}

std::expected<SqlTables, sql::SqlError> read_sql_tables(txn::ReadTxn& snapshot) {
  SqlTables out;
  auto schema = sql::scan_catalog_table(snapshot, kSchemaTable, [&](auto key, auto value) -> std::expected<void, sql::SqlError> {
    out.definitions.emplace(std::string(key.begin(), key.end()), ByteString(value.begin(), value.end()));
    return {};
  });
  if (!schema && !sql::is_table_not_found(schema.error())) return std::unexpected(std::move(schema.error()));
  auto matviews = sql::scan_catalog_table(snapshot, sql::kMatviewsCatalogTable,
                                          [&](auto, auto value) -> std::expected<void, sql::SqlError> {
                                            auto def = sql::decode_matview_entry(value);
                                            if (!def) return std::unexpected(std::move(def.error()));
                                            out.matviews.insert(def->backing_table);
                                            return {};
                                          });
  if (!matviews && !sql::is_table_not_found(matviews.error())) return std::unexpected(std::move(matviews.error()));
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
