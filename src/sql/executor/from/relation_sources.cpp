#include "sql/executor/from/relation_sources.h"

#include "sql/executor/scan/scan.h"
#include "sql/schema/catalog_source.h"

namespace roz::sql {
namespace {

thread_local std::size_t t_view_depth = 0;

}  // namespace

std::expected<ViewNesting, SqlError> ViewNesting::enter(std::string_view view) {
  if (t_view_depth >= kMaxViewNesting) return std::unexpected(SqlError::circular_view_reference(std::string(view)));
  ++t_view_depth;
  return ViewNesting();
}

ViewNesting::~ViewNesting() {
  if (held_) --t_view_depth;
}

std::size_t ViewNesting::depth() { return t_view_depth; }

std::expected<TableSchema, SqlError> result_table_schema(std::string name, std::span<const std::string> columns,
                                                         std::span<const std::uint8_t> collations) {
  if (columns.size() > kMaxTableColumns) return std::unexpected(SqlError::invalid_value("schema exceeds 65535 logical columns"));
  std::vector<ColumnDef> defs;
  defs.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnDef c;
    c.name = columns[i];
    c.position = static_cast<std::uint16_t>(i);
    c.collation = collation_from_byte(i < collations.size() ? collations[i] : 0).value_or(Collation::Binary);
    defs.push_back(std::move(c));
  }
  return TableSchema::create(std::move(name), std::move(defs), {}, {}, {}, {}, {});
}

std::expected<RelationRows, SqlError> load_relation_rows(txn::WriteTxn& txn, const SchemaCache& schema,
                                                         std::string_view name, const ViewMaterializer& materialize) {
  if (const TableSchema* table = schema.get_table(name)) {
    auto scanned = scan_table(txn, *table, nullptr, std::nullopt);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return RelationRows{*table, std::move(scanned->rows)};
  }
  if (const ViewDef* view = schema.get_view(name)) {
    auto nesting = ViewNesting::enter(view->name);
    if (!nesting) return std::unexpected(std::move(nesting.error()));
    auto rows = materialize(txn, *view);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto table = result_table_schema(std::string(name), rows->columns, rows->collations);
    if (!table) return std::unexpected(std::move(table.error()));
    return RelationRows{std::move(*table), std::move(rows->rows)};
  }
  if (const SystemTableEntry* system = find_system_table(schema.system_tables(), name)) {
    auto result = system->table->rows(schema, cancel_flag_of(txn.cancel_token()));
    if (!result) return std::unexpected(std::move(result.error()));
    auto table = result_table_schema(std::string(name), result->columns, {});
    if (!table) return std::unexpected(std::move(table.error()));
    return RelationRows{std::move(*table), std::move(result->rows)};
  }
  return std::unexpected(SqlError::table_not_found(std::string(name)));
}

}  // namespace roz::sql
