#include "mem/region_key_reconciliation.h"

#include <map>

#include "core/file_roles.h"
#include "core/key_store_format.h"
#include "mem/region_row.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

Result<std::map<std::int64_t, RegionRow>> region_rows(sql::Connection& connection) {
  auto rows = run_query(
      connection,
      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::int64_t, RegionRow> by_id;
  for (const sql::Row& values : rows->rows) {
    auto row = decode_region_row(values);
    if (!row) return std::unexpected(std::move(row.error()));
    const std::int64_t id = row->id;
    by_id.emplace(id, std::move(*row));
  }
  return by_id;
}

bool owns(const RegionRow& row, const core::LiveRegionSlot& slot) {
  return row.encrypted && row.rsk_slot == slot.slot && row.rsk_gen == slot.gen;
}

// What a region row says of its key, beside a live slot that is not it.
std::string row_key_claim(const RegionRow& row) {
  if (!row.encrypted) return format_text("region {}'s row is not encrypted", row.id);
  if (!row.rsk_slot || !row.rsk_gen) return format_text("region {}'s row names no key slot", row.id);
  return format_text("region {}'s row names its live key in slot {} at generation {}", row.id, *row.rsk_slot,
                     *row.rsk_gen);
}

}  // namespace

Result<bool> side_file_exists(core::Database& database, const std::string& path) {
  auto status = database.file_system().status(path);
  if (!status) return std::unexpected(MemoryError(MemoryError::Io{std::move(status.error())}));
  return status->type != core::EntryType::Missing;
}

MemoryError key_slot_refusal(core::Database& database, KeyStoreOf store, std::uint32_t slot, std::string_view row) {
  core::KeyStores& stores = database.key_stores();
  const bool atoms = store == KeyStoreOf::Atoms;
  auto found = atoms ? stores.atom_slot_copies(slot) : stores.region_slot_copies(slot);
  if (!found) return MemoryError::from_storage(std::move(found.error()));
  const std::string_view role = atoms ? core::kAtomStoreRole : core::kRegionStoreRole;
  const std::string path = atoms ? stores.atom_store_path() : stores.region_store_path();
  std::string text = core::key_store::describe_slot(*found, atoms ? "atom" : "region") + "; " + std::string(row);
  if (found->damaged()) {
    return MemoryError::from_storage(core::key_store::corrupt(std::move(text), role).in_file(role, path));
  }
  return MemoryError::invalid(std::string(role) + " " + path + " does not match the database: " + text);
}

Status reconcile_region_key_slots(const std::shared_ptr<core::Database>& database) {
  auto turn = take_write_turn(*database, database->cancel_token());
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*database);
  core::KeyStores& stores = database->key_stores();
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rows = region_rows(*connection);
  if (!rows) return std::unexpected(std::move(rows.error()));
  bool sealed_rows = false;
  for (const auto& [id, row] : *rows) sealed_rows = sealed_rows || row.encrypted;

  auto present = side_file_exists(*database, stores.region_store_path());
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    if (!sealed_rows) return {};
    return std::unexpected(MemoryError::invalid(
        "encrypted regions exist but the region key store is missing; refusing to open without it"));
  }
  auto live = stores.live_region_slots();
  if (!live) return std::unexpected(MemoryError::from_storage(std::move(live.error())));

  std::vector<core::LiveRegionSlot> leftovers;
  for (const core::LiveRegionSlot& slot : *live) {
    const auto it = rows->find(static_cast<std::int64_t>(slot.region_id));
    if (slot.region_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || it == rows->end()) {
      leftovers.push_back(slot);
      continue;
    }
    if (owns(it->second, slot)) continue;
    // The row holds its live key elsewhere, so this slot is not its key.
    bool keyed_elsewhere = false;
    for (const core::LiveRegionSlot& other : *live) {
      keyed_elsewhere =
          keyed_elsewhere || (other.region_id == slot.region_id && other.slot != slot.slot && owns(it->second, other));
    }
    if (keyed_elsewhere) {
      leftovers.push_back(slot);
      continue;
    }
    return std::unexpected(key_slot_refusal(*database, KeyStoreOf::Regions, slot.slot, row_key_claim(it->second)));
  }
  for (const core::LiveRegionSlot& slot : leftovers) {
    if (auto forgotten = stores.forget_region_key(span.key_context(), slot.slot, slot.region_id, slot.gen);
        !forgotten) {
      return std::unexpected(MemoryError::from_storage(std::move(forgotten.error())));
    }
  }
  return {};
}

}  // namespace roz::mem
