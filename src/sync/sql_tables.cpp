#include "sync/sql_tables.h"

#include <functional>
#include <optional>

#include "mem/region_row.h"
#include "mem/schema.h"
#include "sql/connection/connection.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/schema_script.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/schema/snapshot_scan.h"
#include "sql/types/display.h"

namespace roz::sync {
namespace {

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

// The atom tables the snapshot's region rows name and those the memory
// engine marked as made in memory_meta (the only memory tables of atom
// table names); a row that does not decode names none.
std::expected<std::set<std::string, std::less<>>, sql::SqlError> named_atom_tables(txn::ReadTxn& snapshot,
                                                                                   const Definitions& stored) {
  auto table = sql::decode_table_schema(stored.at(std::string(kMemoryRegistry[1])));
  if (!table) return std::unexpected(std::move(table.error()));
  // The columns in the order the region rows are read.
  constexpr std::string_view kColumns[] = {"id", "embedding_dim", "embedding_metric", "encrypted", "model_id",
                                           "metadata"};
  std::vector<std::uint16_t> positions;
  for (std::string_view name : kColumns) {
    const auto at = table->find_column(name);
    if (!at) return std::set<std::string, std::less<>>{};
    positions.push_back(*at);
  }
  std::set<std::string, std::less<>> out;
  auto scanned = sql::scan_catalog_table(
      snapshot, kMemoryRegistry[1], [&](auto key, auto value) -> std::expected<void, sql::SqlError> {
        auto keys = sql::decode_key_values(key, table->primary_key().size());
        auto stored_row = sql::decode_full_row(value);
        if (!keys || !stored_row) return {};
        std::vector<sql::Value> row;
        for (std::uint16_t position : positions) {
          const auto in_key = std::ranges::find(table->primary_key(), position);
          const auto in_value = std::ranges::find(table->value_columns(), position);
          sql::Value v;
          if (in_key != table->primary_key().end()) {
            v = (*keys)[static_cast<std::size_t>(in_key - table->primary_key().begin())];
          } else if (in_value != table->value_columns().end()) {
            const std::uint16_t slot =
                table->value_column_slots()[static_cast<std::size_t>(in_value - table->value_columns().begin())];
            if (slot < stored_row->size()) v = (*stored_row)[slot];
          }
          row.push_back(std::move(v));
        }
        // The metadata as CAST(metadata AS TEXT) reads it.
        if (row.back().kind() == sql::ValueKind::Jsonb) {
          auto text = sql::render_jsonb_text(row.back().as_bytes());
          if (!text) return {};
          row.back() = sql::Value::text(*text);
        }
        if (auto names = mem::region_row_tables(row)) out.insert(names->begin(), names->end());
        return {};
      });
  if (!scanned && !sql::is_table_not_found(scanned.error())) return std::unexpected(std::move(scanned.error()));
  // memory_meta's key is its only key column, as the registry's definition
  // holds it.
  auto marks = sql::scan_catalog_table(
      snapshot, kMemoryRegistry[0], [&](auto key, auto) -> std::expected<void, sql::SqlError> {
        auto keys = sql::decode_key_values(key, 1);
        if (!keys || (*keys)[0].kind() != sql::ValueKind::Text) return {};
        if (auto table = mem::atom_table_of_mark((*keys)[0].as_text())) out.emplace(*table);
        return {};
      });
  if (!marks && !sql::is_table_not_found(marks.error())) return std::unexpected(std::move(marks.error()));
  return out;
}

// Whether `stored` holds the memory registry with the memory schema's
// definitions.
std::expected<bool, sql::SqlError> holds_memory_engine(const Definitions& stored) {
  std::optional<sql::TableSchema> registry[std::size(kMemoryRegistry)];
  for (std::size_t i = 0; i < std::size(kMemoryRegistry); ++i) {
    const auto it = stored.find(kMemoryRegistry[i]);
    if (it == stored.end()) return false;
    auto table = sql::decode_table_schema(it->second);
    if (!table) return std::unexpected(std::move(table.error()));
    registry[i] = std::move(*table);
  }
  return mem::holds_memory_engine(&*registry[0], &*registry[1]);
}

}  // namespace

std::expected<ByteString, sql::SqlError> compared_definition(sql::TableSchema table) {
  return sql::encode_compared_definition(std::move(table));
}

TableRole SqlTables::name_role(std::string_view name) const {
  if (name == kSchemaTable) return TableRole::Schema;
  if (name == sql::kViewsCatalogTable || name == sql::kTriggersCatalogTable || name == sql::kMatviewsCatalogTable)
    return TableRole::OtherCatalog;
  if (name.starts_with("__")) return TableRole::Derived;
  if (memory_engine && mem::is_memory_table(name, atom_tables)) return TableRole::Memory;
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
    if (out.memory_engine) {
      auto named = named_atom_tables(snapshot, out.definitions);
      if (!named) return std::unexpected(std::move(named.error()));
      out.atom_tables = std::move(*named);
    }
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
