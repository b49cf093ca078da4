#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "sql/frontend/parse_statement.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/schema_format.h"
#include "sql/stmt/derived_column_names.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// Scans one catalog table with a decoder: each decoded value is entered by
// `enter`, a value that fails to decode is remembered (the last failure
// wins) and the scan goes on. A missing table is an empty one.
template <class Decode, class Enter>
std::expected<void, SqlError> scan_decoded(CatalogSource& source, std::string_view table, Decode decode, Enter enter) {
  std::optional<SqlError> kept;
  auto scanned = source.scan(table, [&](std::span<const std::uint8_t>, std::span<const std::uint8_t> value) {
    auto decoded = decode(value);
    if (decoded) {
      enter(std::move(*decoded));
    } else {
      kept = std::move(decoded.error());
    }
    return std::expected<void, SqlError>();
  });
  if (!scanned && !is_table_not_found(scanned.error())) return scanned;
  if (kept) return std::unexpected(std::move(*kept));
  return {};
}

// Whether something of the catalog names the table's columns by their
// stored names: an expression key or a partial index's predicate of its own,
// or a foreign key of any table that references it.
bool column_names_are_referenced(const TableMap& tables, const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    if (index.predicate_sql) return true;
    for (const IndexKey& key : index.keys) {
      if (std::holds_alternative<IndexKeyExpression>(key)) return true;
    }
  }
  for (const auto& [name, other] : tables) {
    for (const ForeignKeyConstraint& fk : other.foreign_keys) {
      if (ascii_lower(fk.foreign_table) == table.name) return true;
    }
  }
  return false;
}

// A materialised view made before derived sources named their columns by
// the column's own name keeps backing columns named as its query's result
// names them ("t.b"). The cache knows them by the names its query gives a
// derived source now ("b"), so that it reads like one made today, unless
// those names clash or something of the catalog names the stored ones. The
// stored record stays; DDL that stores the backing table again (REFRESH of
// a retyped column, CREATE INDEX) stores the new names.
void name_matview_columns_as_derived(TableMap& tables, const MatviewMap& matviews) {
  for (const auto& [key, matview] : matviews) {
    auto found = tables.find(ascii_lower(matview.backing_table));
    if (found == tables.end()) continue;
    TableSchema& backing = found->second;
    std::vector<std::string> names;
    bool dotted = false;
    for (const ColumnDef& column : backing.columns()) {
      dotted = dotted || column.name.find('.') != std::string::npos;
      names.push_back(column.name);
    }
    if (!dotted) continue;
    auto statement = parse_statement(matview.select_sql, true);
    if (!statement || !statement->is<SelectQuery>()) continue;
    name_derived_columns(statement->as<SelectQuery>().body, names);
    std::unordered_set<std::string> distinct;
    for (const std::string& name : names) distinct.insert(ascii_lower(name));
    if (distinct.size() != names.size() || column_names_are_referenced(tables, backing)) continue;
    std::vector<ColumnDef> columns = backing.columns();
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i].name = ascii_lower(names[i]);
    auto renamed = TableSchema::create(backing.name, std::move(columns), backing.primary_key(), backing.indexes,
                                       backing.check_constraints, backing.foreign_keys, backing.dropped_positions());
    if (!renamed) continue;
    renamed->strict = backing.strict;
    backing = std::move(*renamed);
  }
}

}  // namespace

std::expected<SchemaCache, SqlError> load_catalog(std::shared_ptr<core::SharedStateRegistry> shared_state,
                                                  CatalogSource& source) {
  auto identity = source.catalog_identity();
  if (!identity) return std::unexpected(std::move(identity.error()));
  SchemaCache cache;
  auto ok = scan_decoded(source, kSchemaCatalogTable, decode_table_schema, [&cache](TableSchema table) {
    std::string key = table.name;
    cache.tables_.insert_or_assign(std::move(key), std::move(table));
  });
  if (ok) {
    ok = scan_decoded(source, kViewsCatalogTable, decode_view_entry, [&cache](ViewDef view) {
      std::string key = view.name;
      cache.views_.insert_or_assign(std::move(key), std::move(view));
    });
  }
  if (ok) {
    ok = scan_decoded(source, kTriggersCatalogTable, decode_trigger, [&cache](TriggerDef trigger) {
      cache.triggers_[ascii_lower(trigger.target)].push_back(std::move(trigger));
    });
  }
  if (ok) {
    ok = scan_decoded(source, kMatviewsCatalogTable, decode_matview_entry, [&cache](MatviewDef matview) {
      std::string key = ascii_lower(matview.name);
      cache.matviews_.insert_or_assign(std::move(key), std::move(matview));
    });
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  for (auto& [table, list] : cache.triggers_) sort_triggers_by_name(list);
  name_matview_columns_as_derived(cache.tables_, cache.matviews_);

  cache.loaded_for_ = source.manager_id();
  cache.catalog_identity_ = *identity;
  cache.validation_ = CacheValidation{CacheValidation::State::ValidatedAt, source.commit_generation(), 0};
  cache.shared_state_ = std::move(shared_state);
  cache.resolve_constraint_indexes();
  register_system_tables(cache.system_tables_);
  return cache;
}

std::expected<SchemaCache, SqlError> load_catalog(core::Database& database, txn::ReadTxn& txn) {
  ReadTxnCatalog source(txn);
  return load_catalog(database.shared_state_handle(), source);
}

}  // namespace roz::sql
