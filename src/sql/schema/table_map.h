// The schema cache's map of tables: table name to `TableSchema`, hashed,
// looked up by string_view without a copy. Walks whose result depends on
// the order (the catalog checks, the constraint-index builder, the system
// tables) take the tables in ascending byte order of their names.
#pragma once

#include <algorithm>
#include <vector>

#include "sql/schema/table_schema.h"
#include "txn/named_tables.h"

namespace roz::sql {

using TableMap = txn::NameMap<TableSchema>;

inline std::vector<const TableSchema*> tables_by_name(const TableMap& tables) {
  std::vector<std::pair<const std::string*, const TableSchema*>> entries;
  entries.reserve(tables.size());
  for (const auto& [name, table] : tables) entries.emplace_back(&name, &table);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<const TableSchema*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.second);
  return out;
}

}  // namespace roz::sql
