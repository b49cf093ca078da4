#include "sql/schema/catalog_entries.h"

#include <algorithm>

#include "sql/convert/convert_support.h"
#include "sql/schema/catalog_bytes.h"
#include "sql/types/ascii_text.h"
#include "txn/named_tables.h"

namespace roz::sql {

namespace {

constexpr std::uint8_t kEntryVersion = 1;
constexpr std::uint8_t kEventInsert = 0;
constexpr std::uint8_t kEventDelete = 1;
constexpr std::uint8_t kEventUpdate = 2;

SqlError invalid(const char* text) { return SqlError::invalid_value(text); }

// The version byte and the minimum length every value shares.
std::expected<void, SqlError> check_header(std::span<const std::uint8_t> bytes, const char* bad_version) {
  if (bytes.empty() || bytes[0] != kEntryVersion) return std::unexpected(invalid(bad_version));
  if (bytes.size() < 3) return std::unexpected(truncated_schema_metadata());
  return {};
}

std::expected<void, SqlError> store_entry(txn::WriteTxn& txn, std::string_view table, std::string_view name,
                                          const std::vector<std::uint8_t>& value) {
  ROZ_CV_CHECK(ensure_catalog_table(txn, table));
  const std::string key = ascii_lower(name);
  if (auto put = txn.insert(txn::name_bytes(table), txn::name_bytes(key), value); !put) {
    return std::unexpected(SqlError::storage(put.error()));
  }
  return {};
}

}  // namespace

std::expected<void, SqlError> ensure_catalog_table(txn::WriteTxn& txn, std::string_view table) {
  const auto name = txn::name_bytes(table);
  auto loaded = txn.ensure_table(name);
  if (loaded) return {};
  if (!loaded.error().is<io::StorageError::TableNotFound>()) return std::unexpected(SqlError::storage(loaded.error()));
  auto created = txn.create_table(name);
  if (!created && !created.error().is<io::StorageError::TableAlreadyExists>()) {
    return std::unexpected(SqlError::storage(created.error()));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, SqlError> encode_trigger(const TriggerDef& def) {
  CatalogValueWriter w;
  w.u8(kEntryVersion);
  ROZ_CV_CHECK(w.str16(def.name));
  w.u8(static_cast<std::uint8_t>(def.timing));
  ROZ_CV_CHECK(w.count16(def.events.size()));
  for (const TriggerEvent& event : def.events) {
    if (event.is<TriggerEvent::Insert>()) {
      w.u8(kEventInsert);
    } else if (event.is<TriggerEvent::Delete>()) {
      w.u8(kEventDelete);
    } else {
      w.u8(kEventUpdate);
      const auto& columns = event.get_if<TriggerEvent::Update>()->columns;
      ROZ_CV_CHECK(w.count16(columns.size()));
      for (const std::string& column : columns) ROZ_CV_CHECK(w.str16(column));
    }
  }
  ROZ_CV_CHECK(w.str16(def.target));
  w.u8(static_cast<std::uint8_t>(def.granularity));
  w.u8(def.referencing ? 1 : 0);
  if (def.referencing) {
    ROZ_CV_CHECK(w.opt_str16(def.referencing->new_table_alias));
    ROZ_CV_CHECK(w.opt_str16(def.referencing->old_table_alias));
  }
  w.u8(def.when_sql ? 1 : 0);
  if (def.when_sql) ROZ_CV_CHECK(w.str32(*def.when_sql));
  ROZ_CV_CHECK(w.str32(def.body_sql));
  w.u8(def.enabled ? 1 : 0);
  w.u64(static_cast<std::uint64_t>(def.created_at));
  return w.take();
}

std::expected<std::vector<std::uint8_t>, SqlError> encode_view_entry(const ViewDef& def) {
  CatalogValueWriter w;
  w.u8(kEntryVersion);
  ROZ_CV_CHECK(w.str16(def.name));
  ROZ_CV_CHECK(w.str32(def.sql));
  ROZ_CV_CHECK(w.count16(def.column_aliases.size()));
  for (const std::string& alias : def.column_aliases) ROZ_CV_CHECK(w.str16(alias));
  return w.take();
}

std::expected<std::vector<std::uint8_t>, SqlError> encode_matview_entry(const MatviewDef& def) {
  CatalogValueWriter w;
  w.u8(kEntryVersion);
  ROZ_CV_CHECK(w.str16(def.name));
  ROZ_CV_CHECK(w.str32(def.select_sql));
  ROZ_CV_CHECK(w.str16(def.backing_table));
  w.u8(def.populated ? 1 : 0);
  w.u64(static_cast<std::uint64_t>(def.created_at));
  return w.take();
}

std::expected<TriggerDef, SqlError> decode_trigger(std::span<const std::uint8_t> bytes) {
  ROZ_CV_CHECK(check_header(bytes, "invalid trigger definition version"));
  CatalogValueReader r(bytes.subspan(1));
  TriggerDef def;
  ROZ_CV_TRY(name, r.str16());
  def.name = std::move(name);
  ROZ_CV_TRY(timing, r.u8());
  if (timing > 2) return std::unexpected(invalid("invalid trigger timing tag"));
  def.timing = static_cast<TriggerTiming>(timing);
  ROZ_CV_TRY(event_count, r.u16());
  def.events.reserve(std::min<std::size_t>(event_count, r.remaining()));
  for (std::size_t i = 0; i < event_count; ++i) {
    ROZ_CV_TRY(tag, r.u8());
    if (tag == kEventInsert) {
      def.events.emplace_back(TriggerEvent::Insert{});
    } else if (tag == kEventDelete) {
      def.events.emplace_back(TriggerEvent::Delete{});
    } else if (tag == kEventUpdate) {
      ROZ_CV_TRY(column_count, r.u16());
      std::vector<std::string> columns;
      columns.reserve(std::min<std::size_t>(column_count, r.remaining() / 2));
      for (std::size_t k = 0; k < column_count; ++k) {
        ROZ_CV_TRY(column, r.str16());
        columns.push_back(std::move(column));
      }
      def.events.emplace_back(TriggerEvent::Update{std::move(columns)});
    } else {
      return std::unexpected(invalid("invalid trigger event tag"));
    }
  }
  ROZ_CV_TRY(target, r.str16());
  def.target = std::move(target);
  ROZ_CV_TRY(granularity, r.u8());
  if (granularity > 1) return std::unexpected(invalid("invalid trigger granularity tag"));
  def.granularity = static_cast<TriggerGranularity>(granularity);
  ROZ_CV_TRY(has_referencing, r.u8());
  if (has_referencing != 0) {
    TransitionTables referencing;
    ROZ_CV_TRY(new_alias, r.opt_str16());
    referencing.new_table_alias = std::move(new_alias);
    ROZ_CV_TRY(old_alias, r.opt_str16());
    referencing.old_table_alias = std::move(old_alias);
    def.referencing = std::move(referencing);
  }
  ROZ_CV_TRY(has_when, r.u8());
  if (has_when != 0) {
    ROZ_CV_TRY(when, r.str32());
    def.when_sql = std::move(when);
  }
  ROZ_CV_TRY(body, r.str32());
  def.body_sql = std::move(body);
  ROZ_CV_TRY(enabled, r.u8());
  def.enabled = enabled != 0;
  ROZ_CV_TRY(created_at, r.u64());
  def.created_at = static_cast<std::int64_t>(created_at);
  return def;
}

std::expected<ViewDef, SqlError> decode_view_entry(std::span<const std::uint8_t> bytes) {
  ROZ_CV_CHECK(check_header(bytes, "invalid view definition version"));
  CatalogValueReader r(bytes.subspan(1));
  ViewDef def;
  ROZ_CV_TRY(name, r.str16());
  def.name = std::move(name);
  ROZ_CV_TRY(sql, r.str32());
  def.sql = std::move(sql);
  ROZ_CV_TRY(alias_count, r.u16());
  def.column_aliases.reserve(std::min<std::size_t>(alias_count, r.remaining() / 2));
  for (std::size_t i = 0; i < alias_count; ++i) {
    ROZ_CV_TRY(alias, r.str16());
    def.column_aliases.push_back(std::move(alias));
  }
  return def;
}

std::expected<MatviewDef, SqlError> decode_matview_entry(std::span<const std::uint8_t> bytes) {
  ROZ_CV_CHECK(check_header(bytes, "invalid matview definition version"));
  CatalogValueReader r(bytes.subspan(1));
  MatviewDef def;
  ROZ_CV_TRY(name, r.str16());
  def.name = std::move(name);
  ROZ_CV_TRY(sql, r.str32());
  def.select_sql = std::move(sql);
  ROZ_CV_TRY(backing, r.str16());
  def.backing_table = std::move(backing);
  ROZ_CV_TRY(populated, r.u8());
  def.populated = populated != 0;
  ROZ_CV_TRY(created_at, r.u64());
  def.created_at = static_cast<std::int64_t>(created_at);
  return def;
}

std::expected<void, SqlError> store_trigger(txn::WriteTxn& txn, const TriggerDef& def) {
  ROZ_CV_TRY(value, encode_trigger(def));
  return store_entry(txn, kTriggersCatalogTable, def.name, value);
}

std::expected<void, SqlError> store_matview(txn::WriteTxn& txn, const MatviewDef& def) {
  ROZ_CV_TRY(value, encode_matview_entry(def));
  return store_entry(txn, kMatviewsCatalogTable, def.name, value);
}

}  // namespace roz::sql
