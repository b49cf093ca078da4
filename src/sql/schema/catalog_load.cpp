#include <optional>

#include "sql/schema/catalog_entries.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/schema_format.h"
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
