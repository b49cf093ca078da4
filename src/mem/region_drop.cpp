#include "mem/region_drop.h"

#include <deque>
#include <mutex>
#include <new>
#include <optional>

#include "mem/plaintext_pool_cache.h"
#include "mem/schema.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_segment.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {
namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<std::vector<std::string>> region_atom_tables(sql::Connection& connection, const RegionRow& row) {
  std::vector<std::string> tables{atom_table_name(row.dim, row.metric, row.encrypted)};
  auto mark = load_reembed_mark(connection, row.id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (*mark) {
    auto metric = parse_metric((*mark)->to_metric);
    if (!metric) return std::unexpected(std::move(metric.error()));
    std::string target = atom_table_name((*mark)->to_dim, *metric, row.encrypted);
    if (target != tables.front()) tables.push_back(std::move(target));
  }
  return tables;
}

namespace {

Result<std::vector<sql::RecoveryStatement>> deletion_plan(sql::Connection& connection, std::int64_t region_id,
                                                          const std::vector<std::string>& tables) {
  const Value id = Value::integer(region_id);
  auto pairs = run_query(connection,
                         "SELECT e.src_id, e.dst_id FROM memory_similarity_edges e JOIN memory_similarity_policies "
                         "p ON p.src_id = e.src_id WHERE p.region_id = $1",
                         std::span<const Value>(&id, 1));
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::vector<sql::RecoveryStatement> plan;
  for (const sql::Row& pair : pairs->rows) {
    auto src = decode_stored_integer(pair.at(0));
    if (!src) return std::unexpected(std::move(src.error()));
    auto dst = decode_stored_integer(pair.at(1));
    if (!dst) return std::unexpected(std::move(dst.error()));
    plan.push_back({"DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'",
                    {Value::integer(*src), Value::integer(*dst)}});
  }
  plan.push_back(
      {"DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM memory_similarity_policies "
       "WHERE region_id = $1)",
       {id}});
  plan.push_back({"DELETE FROM memory_similarity_policies WHERE region_id = $1", {id}});
  for (const std::string& t : tables) {
    plan.push_back({format_text("DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM {} WHERE "
                                "region_id = $1) OR dst_id IN (SELECT id FROM {} WHERE region_id = $1)",
                                t, t),
                    {id}});
    plan.push_back({format_text("DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM {} WHERE region_id = "
                                "$1) OR dst_id IN (SELECT id FROM {} WHERE region_id = $1)",
                                t, t),
                    {id}});
    plan.push_back({format_text("DELETE FROM {} WHERE region_id = $1", t), {id}});
  }
  plan.push_back({"DELETE FROM memory_idempotency WHERE region_id = $1", {id}});
  plan.push_back({"DELETE FROM memory_regions WHERE id = $1", {id}});
  return plan;
}

// The keys an encrypted region's drop destroys.
struct SealedKeys {
  std::vector<core::AtomBinding> atoms;
  bool destroy_region_key = false;
};

Result<SealedKeys> sealed_keys(core::Database& database, sql::Connection& connection, const RegionRow& row,
                               std::string_view name, const std::vector<std::string>& tables) {
  SealedKeys keys;
  const Value id = Value::integer(row.id);
  for (const std::string& table : tables) {
    auto schema = connection.table_schema(table);
    if (!schema) return std::unexpected(MemoryError::from_sql(std::move(schema.error())));
    if (!*schema) continue;
    auto rows = run_query(connection, format_text("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1", table),
                          std::span<const Value>(&id, 1));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const sql::Row& r : rows->rows) {
      auto atom_id = decode_stored_integer(r.at(0));
      if (!atom_id) return std::unexpected(std::move(atom_id.error()));
      auto ref = decode_atom_key_ref(*atom_id, r.at(1), r.at(2));
      if (!ref) return std::unexpected(std::move(ref.error()));
      keys.atoms.push_back(core::AtomBinding{ref->atom_id, ref->key_slot, ref->key_gen});
    }
  }
  if (!row.rsk_slot) {
    return std::unexpected(MemoryError::invalid(format_text(
        "encrypted region '{}' has no key slot; refusing to delete its rows without destroying a key", name)));
  }
  if (!row.rsk_gen) {
    return std::unexpected(
        MemoryError::invalid(format_text("encrypted region '{}' has no key generation; refusing to destroy it", name)));
  }
  auto slot = database.key_stores().read_region_slot(*row.rsk_slot);
  if (!slot) return std::unexpected(MemoryError::from_storage(std::move(slot.error())));
  const bool this_region = slot->id == static_cast<std::uint64_t>(row.id);
  if (slot->state == core::SlotState::Tombstone) {
    keys.destroy_region_key = true;
  } else if (slot->state == core::SlotState::Live && this_region) {
    if (slot->gen != *row.rsk_gen) {
      return std::unexpected(MemoryError::invalid(
          format_text("encrypted region '{}' key generation is stale; refusing to destroy rows", name)));
    }
    keys.destroy_region_key = true;
  }
  std::vector<std::uint64_t> atom_ids;
  for (const core::AtomBinding& binding : keys.atoms) atom_ids.push_back(binding.atom_id);
  if (auto unpinned = database.key_stores().ensure_atoms_unpinned(atom_ids); !unpinned) {
    return std::unexpected(MemoryError::from_storage(std::move(unpinned.error())));
  }
  return keys;
}

// Removes this engine's attachment (released when the span ends) and tells
// every engine of the database that the region is gone.
void detach_everywhere(Memory& memory, std::string_view name, std::int64_t region_id, SealedSpan& span) {
  if (auto taken = memory.region_cache().take(name, std::nullopt)) {
    span.defer(std::make_shared<DetachedRegion>(std::move(*taken)));
  }
  for (core::OpaqueValue& value :
       memory.database()->key_stores().notify_region_listeners(static_cast<std::uint64_t>(region_id))) {
    span.defer(std::move(value));
  }
}

}  // namespace

Status drop_region(Memory& memory, std::string_view region) {
  core::Database& database = *memory.database();
  const buffer::SharedCancelToken token = database.cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);

  auto turn = take_write_turn(database, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // A plaintext region's attachment, taken once its rows are gone and
  // dropped after the span has ended.
  std::optional<DetachedRegion> detached;
  SealedSpan span(database);
  std::unique_lock erasure(database.memory_write_lock());
  auto connection = open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = find_region_row(*connection, name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (auto taken = memory.region_cache().take(name, std::nullopt)) {
      const std::int64_t id = taken->region_id;
      memory.access_log().drop_region(id);
      span.defer(std::make_shared<DetachedRegion>(std::move(*taken)));
      for (core::OpaqueValue& value : database.key_stores().notify_region_listeners(static_cast<std::uint64_t>(id))) {
        span.defer(std::move(value));
      }
    }
    return {};
  }
  const RegionRow& found = **row;
  if (database.key_stores().is_region_pinned(static_cast<std::uint64_t>(found.id))) {
    return std::unexpected(
        MemoryError::from_storage(io::StorageError::RegionInUse{static_cast<std::uint64_t>(found.id)}));
  }
  auto tables = region_atom_tables(*connection, found);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto plan = deletion_plan(*connection, found.id, *tables);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::optional<SealedKeys> keys;
  if (found.encrypted) {
    auto collected = sealed_keys(database, *connection, found, name, *tables);
    if (!collected) return std::unexpected(std::move(collected.error()));
    keys = std::move(*collected);
  }
  if (buffer::is_cancelled(token)) return interrupted();

  if (!found.encrypted) {
    // The region stays attached until its rows are gone: a drop that fails
    // leaves it in the file and in every handle.
    auto deleted = in_transaction(*connection, [&]() -> Status {
      for (const sql::RecoveryStatement& statement : *plan) {
        if (auto done = run_statement(*connection, statement.sql, statement.parameters); !done) return done;
      }
      return {};
    });
    if (!deleted) return deleted;
    // From here on nothing may fail: the drop has committed. Taking this
    // engine's entry allocates nothing. What recall kept of the atoms
    // (under the region's id, which is never used again) and the other
    // engines' entries (whose next use finds no row) go when there is the
    // memory to tell them.
    memory.access_log().drop_region(found.id);
    if (auto taken = memory.region_cache().take(name, found.id)) detached.emplace(std::move(*taken));
    try {
      PlaintextPoolCache::drop(database, found.id);
      for (core::OpaqueValue& value :
           database.key_stores().notify_region_listeners(static_cast<std::uint64_t>(found.id))) {
        span.defer(std::move(value));
      }
    } catch (const std::bad_alloc&) {
    }
    return {};
  }
  // Accesses of the region's atoms are no longer written.
  memory.access_log().drop_region(found.id);
  // The other regions' sealed caches in these tables stay current.
  std::deque<SealedWrite> sealed;
  for (const std::string& table : *tables) sealed.emplace_back(memory, table);
  if (auto retired = retire_sealed_segment(database, *connection, found.id, tables->front(), span); !retired) {
    return retired;
  }
  core::KeyStores& stores = database.key_stores();
  if (keys->destroy_region_key) {
    if (auto forgotten = stores.forget_region_key(span.key_context(), *found.rsk_slot,
                                                  static_cast<std::uint64_t>(found.id), *found.rsk_gen);
        !forgotten) {
      return std::unexpected(MemoryError::from_storage(std::move(forgotten.error())));
    }
  }
  detach_everywhere(memory, name, found.id, span);
  if (!keys->atoms.empty()) {
    if (auto erased = stores.tombstone_atom_keys(span.key_context(), keys->atoms, static_cast<std::uint64_t>(found.id));
        !erased) {
      return std::unexpected(MemoryError::from_storage(std::move(erased.error())));
    }
  }
  auto deleted = connection->execute_recovery_batch(*plan);
  if (!deleted) return std::unexpected(MemoryError::from_sql(std::move(deleted.error())));
  return {};
}

}  // namespace roz::mem
