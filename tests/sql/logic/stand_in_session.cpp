#include "stand_in_session.h"

#include <utility>
#include <vector>

#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql::logic {

namespace {

std::expected<TableSchema, SqlError> schema_of(const CreateTableStmt& create) {
  std::vector<ColumnDef> columns;
  for (const ColumnSpec& spec : create.columns) {
    ColumnDef c;
    c.name = spec.name;
    c.data_type = spec.data_type;
    c.nullable = spec.nullable;
    c.collation = spec.collation;
    c.position = static_cast<std::uint16_t>(columns.size());
    if (spec.default_expr) {
      c.default_expr = std::make_shared<const Expr>(spec.default_expr->clone());
      c.default_sql = spec.default_sql;
    }
    columns.push_back(std::move(c));
  }
  std::vector<std::uint16_t> key;
  for (const std::string& name : create.primary_key) {
    bool found = false;
    for (const ColumnDef& c : columns) {
      if (c.name == name) {
        key.push_back(c.position);
        found = true;
      }
    }
    if (!found) return std::unexpected(SqlError::column_not_found(name));
  }
  if (key.empty()) return std::unexpected(SqlError::primary_key_required());
  return TableSchema::create(create.name, std::move(columns), std::move(key), {}, {}, {}, {});
}

std::expected<void, SqlError> create_table(txn::WriteTxn& w, const CreateTableStmt& create) {
  auto table = schema_of(create);
  if (!table) return std::unexpected(std::move(table.error()));
  if (auto saved = save_table_schema(w, *table); !saved) return std::unexpected(std::move(saved.error()));
  if (auto made = w.create_table(txn::name_bytes(table->name)); !made) {
    return std::unexpected(SqlError::storage(made.error()));
  }
  return {};
}

std::expected<void, SqlError> create_view(txn::WriteTxn& w, const CreateViewStmt& create) {
  if (auto made = ensure_catalog_table(w, kViewsCatalogTable); !made) return std::unexpected(made.error());
  auto entry = encode_view_entry({create.name, create.sql, create.column_aliases});
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto put = w.insert(txn::name_bytes(kViewsCatalogTable), txn::name_bytes(create.name), *entry);
  if (!put) return std::unexpected(SqlError::storage(put.error()));
  return {};
}

}  // namespace

std::optional<std::expected<void, SqlError>> run_stand_in_schema_statement(core::Database& db,
                                                                           const Statement& statement) {
  const auto* table = statement.get_if<CreateTableStmt>();
  const auto* view = statement.get_if<CreateViewStmt>();
  if (!table && !view) return std::nullopt;
  auto w = db.begin_write();
  if (!w) return std::unexpected(SqlError::storage(w.error()));
  auto written = table ? create_table(*w, *table) : create_view(*w, *view);
  if (!written) return std::unexpected(std::move(written.error()));
  auto committed = std::move(*w).commit();
  if (!committed) return std::unexpected(SqlError::storage(committed.error()));
  return std::expected<void, SqlError>{};
}

}  // namespace roz::sql::logic
