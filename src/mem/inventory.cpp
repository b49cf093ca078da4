#include "mem/inventory.h"

#include <algorithm>
#include <map>
#include <variant>

#include "mem/count.h"
#include "mem/engine.h"
#include "mem/read_limits.h"
#include "mem/schema.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::mem {
namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

constexpr std::string_view kInventoryQuery =
    "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen, CAST(metadata AS TEXT) "
    "FROM memory_regions";

struct InventoryRow {
  RegionIdentity identity;
  RegionRow row;
  // The text of the first key-binding column that failed to decode.
  std::optional<std::string> binding_error;
  std::optional<std::string> metadata;
};

struct StoreAbsent {};
struct StoreUnreadable {
  std::string text;
};
using SlotEntry = std::variant<core::KeyRecord, std::string>;
// Empty optional: no encrypted row, so the store was not read.
using RegionKeyLookup = std::optional<std::variant<StoreAbsent, StoreUnreadable, std::map<std::uint32_t, SlotEntry>>>;

Result<InventoryRow> decode_inventory_row(const sql::Row& values) {
  auto name = decode_stored_text_ref(values.at(0));
  if (!name) return std::unexpected(std::move(name.error()));
  // The key binding is decoded apart: its failures belong to the entry.
  std::vector<Value> head;
  for (std::size_t i = 1; i <= 5; ++i) head.push_back(values.at(i));
  head.push_back(Value::null());
  head.push_back(Value::null());
  auto row = decode_region_row(head);
  if (!row) return std::unexpected(std::move(row.error()));
  InventoryRow out{RegionIdentity{std::string(*name), row->dim, row->metric, row->encrypted, row->model_id},
                   std::move(*row), std::nullopt, std::nullopt};
  const Value& metadata = values.at(8);
  if (metadata.kind() == sql::ValueKind::Text) {
    out.metadata = std::string(metadata.as_text());
  } else if (!metadata.is_null()) {
    return std::unexpected(MemoryError::invalid("expected region metadata text, got " + value_debug(metadata)));
  }
  if (out.row.encrypted) {
    auto slot = decode_rsk_slot(values.at(6));
    auto gen = decode_rsk_gen(values.at(7));
    if (!slot) {
      out.binding_error = slot.error().message();
    } else if (!gen) {
      out.binding_error = gen.error().message();
    } else {
      out.row.rsk_slot = *slot;
      out.row.rsk_gen = *gen;
    }
  }
  return out;
}

bool not_found(const io::StorageError& error) {
  const auto* io = error.get_if<io::StorageError::Io>();
  return io != nullptr && io->error.kind() == io::IoErrorKind::NotFound;
}

RegionKeyLookup read_region_keys(core::Database& database, const std::vector<InventoryRow>& rows) {
  bool any_encrypted = false;
  std::vector<std::uint32_t> slots;
  for (const InventoryRow& r : rows) {
    if (!r.row.encrypted) continue;
    any_encrypted = true;
    if (!r.binding_error && r.row.rsk_slot) slots.push_back(*r.row.rsk_slot);
  }
  if (!any_encrypted) return std::nullopt;
  auto read = database.key_stores().region_slot_records(slots);
  if (!read) {
    if (not_found(read.error())) return StoreAbsent{};
    return StoreUnreadable{read.error().message()};
  }
  std::map<std::uint32_t, SlotEntry> map;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto& result = (*read)[i];
    map.insert_or_assign(slots[i], result ? SlotEntry(*result) : SlotEntry(result.error().message()));
  }
  return map;
}

Status region_key_state(const InventoryRow& r, const RegionKeyLookup& lookup) {
  const auto forgotten = [&] { return failure(MemoryError::RegionForgotten{r.identity.name}); };
  if (!r.row.rsk_slot || !r.row.rsk_gen) return forgotten();
  if (!lookup) return std::unexpected(MemoryError::invalid("region key inventory is unavailable for an encrypted region"));
  if (std::holds_alternative<StoreAbsent>(*lookup)) return forgotten();
  if (const auto* unreadable = std::get_if<StoreUnreadable>(&*lookup)) {
    return std::unexpected(MemoryError::invalid(unreadable->text));
  }
  const auto& map = std::get<std::map<std::uint32_t, SlotEntry>>(*lookup);
  auto it = map.find(*r.row.rsk_slot);
  if (it == map.end()) return forgotten();
  if (const auto* text = std::get_if<std::string>(&it->second)) return std::unexpected(MemoryError::invalid(*text));
  const auto& record = std::get<core::KeyRecord>(it->second);
  if (record.state == core::SlotState::Live && record.id == static_cast<std::uint64_t>(r.row.id) &&
      record.gen == *r.row.rsk_gen) {
    return {};
  }
  return forgotten();
}

Result<std::uint64_t> count_plaintext(sql::Connection& connection, std::int64_t region_id, std::string_view table,
                                      std::int64_t now) {
  const Value parameters[] = {Value::integer(region_id), Value::timestamp(now)};
  auto rows = run_query(
      connection,
      format_text("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND (expires_at IS NULL OR expires_at > $2)", table),
      parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->rows.empty() || rows->rows.front().empty()) {
    return std::unexpected(MemoryError::invalid("COUNT returned no non-negative integer: none"));
  }
  const Value& v = rows->rows.front()[0];
  if (v.kind() != sql::ValueKind::Integer || v.as_integer() < 0) {
    return std::unexpected(MemoryError::invalid("COUNT returned no non-negative integer: " + value_debug(v)));
  }
  return static_cast<std::uint64_t>(v.as_integer());
}

Result<std::uint64_t> count_region(core::Database& database, sql::Connection& connection, const InventoryRow& r,
                                   const RegionKeyLookup& lookup, std::int64_t now,
                                   const buffer::SharedCancelToken& token) {
  if (r.binding_error) return std::unexpected(MemoryError::invalid(*r.binding_error));
  auto mark = ReembedMark::parse(r.metadata, r.row.id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (*mark) {
    return std::unexpected(MemoryError::invalid(
        format_text("region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it",
                    r.identity.name, (*mark)->to_model)));
  }
  const std::string table = atom_table_name(r.row.dim, r.row.metric, r.row.encrypted);
  if (!r.row.encrypted) return count_plaintext(connection, r.row.id, table, now);
  if (!database.key_stores().region_keys_enabled()) {
    return std::unexpected(MemoryError::from_storage(io::StorageError::RegionKeysDisabled{}));
  }
  if (auto live = region_key_state(r, lookup); !live) return std::unexpected(std::move(live.error()));
  return count_live_sealed_atoms(database, connection, r.row.id, table, now, token);
}

}  // namespace

Result<std::vector<MemoryRegionInventory>> maintenance_inventory(const std::shared_ptr<core::Database>& database) {
  const buffer::SharedCancelToken token = database->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  std::vector<MemoryRegionInventory> entries;
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  {
    SealedSpan span(*database);
    auto rows = run_query(*connection, kInventoryQuery);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<InventoryRow> decoded;
    for (const sql::Row& values : rows->rows) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto row = decode_inventory_row(values);
      if (!row) return std::unexpected(std::move(row.error()));
      decoded.push_back(std::move(*row));
    }
    const RegionKeyLookup lookup = read_region_keys(*database, decoded);
    const std::int64_t now = now_micros();
    for (InventoryRow& r : decoded) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto counted = count_region(*database, *connection, r, lookup, now, token);
      if (buffer::is_cancelled(token)) return interrupted();
      MemoryRegionInventory entry{std::move(r.identity), std::nullopt, std::nullopt};
      if (counted) entry.live_atoms = *counted;
      else entry.unavailable = counted.error().message();
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const MemoryRegionInventory& a, const MemoryRegionInventory& b) {
    return a.region.name < b.region.name;
  });
  if (buffer::is_cancelled(token)) return interrupted();
  for (const MemoryRegionInventory& entry : entries) {
    const std::uint64_t lengths[] = {entry.region.name.size(), entry.region.model_id.size(),
                                     entry.unavailable ? entry.unavailable->size() : 0};
    if (auto charged = read_limits::charge_all(std::span(lengths, entry.unavailable ? 3 : 2)); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  return entries;
}

}  // namespace roz::mem
