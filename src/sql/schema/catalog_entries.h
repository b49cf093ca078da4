// The stored forms of triggers, views and materialised views, one value per
// object in the catalog tables `_triggers`, `_views` and `_matviews`, keyed by
// the object's ASCII-lower-cased name (tables live in `_schema`, see
// schema_format.h).
//
// Each value has the single version 1; SQL texts are stored as text and are
// not parsed on load. Layouts (integers little-endian, texts as in
// catalog_bytes.h):
//
//   _triggers  version u8 = 1; name str16; timing u8 (0-2); event count
//              u16, per event a tag u8 (0 INSERT, 1 DELETE, 2 UPDATE; after
//              2 a u16 column count and str16 names); target str16;
//              granularity u8 (0-1); REFERENCING flag u8 (nonzero =
//              present) then new alias and old alias opt-str16; WHEN flag
//              u8 then str32; body str32; enabled u8 (nonzero = enabled);
//              created_at u64
//   _views     version u8 = 1; name str16; query str32; alias count u16 and
//              str16 aliases
//   _matviews  version u8 = 1; name str16; query str32; backing table str16;
//              populated u8 (nonzero = true); created_at u64
//
// Readers ignore bytes after the last field. Every failure is
// `InvalidValue`; a storage error of the two store operations is returned
// unchanged, and the write transaction decides what survives.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "sql/schema/catalog_objects.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// The four catalog tables, in the order every catalog walk takes them.
inline constexpr std::string_view kSchemaCatalogTable = "_schema";
inline constexpr std::string_view kViewsCatalogTable = "_views";
inline constexpr std::string_view kTriggersCatalogTable = "_triggers";
inline constexpr std::string_view kMatviewsCatalogTable = "_matviews";
inline constexpr std::string_view kCatalogTables[] = {kSchemaCatalogTable, kViewsCatalogTable,
                                                       kTriggersCatalogTable, kMatviewsCatalogTable};

// Creates the catalog table when the transaction has none of that name.
std::expected<void, SqlError> ensure_catalog_table(txn::WriteTxn& txn, std::string_view table);

std::expected<std::vector<std::uint8_t>, SqlError> encode_trigger(const TriggerDef& def);
std::expected<std::vector<std::uint8_t>, SqlError> encode_view_entry(const ViewDef& def);
std::expected<std::vector<std::uint8_t>, SqlError> encode_matview_entry(const MatviewDef& def);

std::expected<TriggerDef, SqlError> decode_trigger(std::span<const std::uint8_t> bytes);
std::expected<ViewDef, SqlError> decode_view_entry(std::span<const std::uint8_t> bytes);
std::expected<MatviewDef, SqlError> decode_matview_entry(std::span<const std::uint8_t> bytes);

// Encode, create the catalog table when missing, and store the value under
// the lower-cased name, replacing what was there.
std::expected<void, SqlError> store_trigger(txn::WriteTxn& txn, const TriggerDef& def);
std::expected<void, SqlError> store_matview(txn::WriteTxn& txn, const MatviewDef& def);

}  // namespace roz::sql
