#include "sql/system_tables/system_table.h"

#include "sql/system_tables/catalog_status_tables.h"
#include "sql/system_tables/information_schema.h"
#include "sql/system_tables/time_zone_tables.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

const SystemTableEntry* SystemTableRegistry::get(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void register_system_tables(SystemTableRegistry& registry) {
  std::vector<SystemTableEntry> entries = time_zone_entries();
  for (SystemTableEntry& e : information_schema_entries()) entries.push_back(std::move(e));
  for (SystemTableEntry& e : catalog_status_entries()) entries.push_back(std::move(e));
  for (SystemTableEntry& e : entries) {
    std::string key = ascii_lower(e.table->name());
    registry.insert(std::move(key), std::move(e));
  }
}

const SystemTableEntry* find_system_table(const SystemTableRegistry& registry, std::string_view name) {
  std::string key = ascii_lower(name);
  if (key == "timezone_names") key = "pg_timezone_names";
  if (key == "timezone_abbrevs") key = "pg_timezone_abbrevs";
  return registry.get(key);
}

std::expected<QueryResult, SqlError> ComputedSystemTable::rows(const SchemaCache& schema,
                                                               const json::CancelFlag* cancel) const {
  SystemTablePoll poll(cancel);
  if (auto ok = poll.check(); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Row> rows;
  if (auto ok = collect(schema, cancel, poll, rows); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = poll.check(); !ok) return std::unexpected(std::move(ok.error()));
  QueryResult result;
  const auto names = columns();
  result.columns.assign(names.begin(), names.end());
  result.rows = std::move(rows);
  return result;
}

}  // namespace roz::sql
