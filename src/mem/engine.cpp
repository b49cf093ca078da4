#include "mem/engine.h"

#include <algorithm>
#include <set>

#include "mem/atom_key_reconciliation.h"
#include "mem/byte_order.h"
#include "mem/read_limits.h"
#include "mem/region_attachment.h"
#include "mem/region_creation.h"
#include "mem/region_key_reconciliation.h"
#include "mem/region_listener.h"
#include "mem/region_row.h"
#include "mem/schema.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_span.h"
#include "mem/similarity_repair.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

using sql::Value;
using sql::ValueKind;

constexpr std::string_view kRegionListing =
    "SELECT name, id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions";

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// Step 4: the atom tables some region uses must be the engine's, and get
// their cursor index and their mark. A table named like one that no region
// uses and that the engine did not make is the user's: the engine never
// reads it, and create_region refuses to build on it.
Status ensure_cursor_indexes(sql::Connection& connection) {
  auto used = atom_tables_in_use(connection);
  if (!used) return std::unexpected(std::move(used.error()));
  for (const std::string& name : *used) {
    auto schema = connection.table_schema(name);
    if (!schema) return std::unexpected(MemoryError::from_sql(std::move(schema.error())));
    if (auto checked = check_atom_table(**schema, false, "rename it so the memory engine can open"); !checked) {
      return checked;
    }
    if (auto ensured = ensure_atom_cursor_index(connection, name); !ensured) return ensured;
  }
  return mark_atom_tables(connection, *used);
}

// Steps 10 to 13 of the open: idempotency rows whose atom no longer exists
// in any table of its region are deleted.
Status clean_stale_idempotency(sql::Connection& connection) {
  auto keyed = run_query(connection, "SELECT region_id, atom_id FROM memory_idempotency");
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  std::map<std::int64_t, std::vector<std::int64_t>> by_region;
  for (const sql::Row& row : keyed->rows) {
    auto region = decode_stored_integer(row[0]);
    if (!region) return std::unexpected(std::move(region.error()));
    auto atom = decode_stored_integer(row[1]);
    if (!atom) return std::unexpected(std::move(atom.error()));
    by_region[*region].push_back(*atom);
  }
  auto tables = read_region_tables(connection);
  if (!tables) return std::unexpected(std::move(tables.error()));

  std::vector<StaleIdempotency> stale;
  for (const auto& [region_id, atom_ids] : by_region) {
    std::set<std::int64_t> found;
    auto it = tables->find(region_id);
    if (it != tables->end()) {
      const std::string ids = id_list(atom_ids, ", ");
      for (const std::string& table : it->second) {
        auto schema = connection.table_schema(table);
        if (!schema) return std::unexpected(MemoryError::from_sql(std::move(schema.error())));
        if (!*schema) continue;
        const Value parameters[] = {Value::integer(region_id)};
        auto rows = run_query(connection, format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, ids),
                              parameters);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const sql::Row& row : rows->rows) {
          auto id = decode_stored_integer(row[0]);
          if (!id) return std::unexpected(std::move(id.error()));
          found.insert(*id);
        }
      }
    }
    StaleIdempotency missing{region_id, {}};
    for (std::int64_t atom_id : atom_ids) {
      if (!found.contains(atom_id)) missing.atom_ids.push_back(atom_id);
    }
    if (!missing.atom_ids.empty()) stale.push_back(std::move(missing));
  }
  if (stale.empty()) return {};
  return delete_stale_idempotency_rows(connection, stale);
}

}  // namespace

std::string id_list(const std::vector<std::int64_t>& ids, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += separator;
    out += std::to_string(ids[i]);
  }
  return out;
}

Status delete_stale_idempotency_rows(sql::Connection& connection, const std::vector<StaleIdempotency>& stale) {
  return in_transaction(connection, [&]() -> Status {
    for (const StaleIdempotency& entry : stale) {
      const Value parameters[] = {Value::integer(entry.region_id)};
      const std::string statement = format_text("DELETE FROM memory_idempotency WHERE region_id = $1 AND atom_id IN ({})",
                                                id_list(entry.atom_ids, ", "));
      if (auto done = run_statement(connection, statement, parameters); !done) return done;
    }
    return {};
  });
}

Memory::Memory(std::shared_ptr<core::Database> database)
    : database_(std::move(database)),
      regions_(std::make_shared<RegionCache>()),
      high_water_(std::make_unique<HighWaterCache>()) {
  region_listener_ = make_region_erasure_listener(regions_);
  database_->key_stores().add_region_listener(region_listener_);
  sealed_listener_ = register_sealed_cache_listener(*this);
}

Result<std::shared_ptr<Memory>> Memory::open(std::shared_ptr<core::Database> database) {
  // The schema and the repairs below are writes; one turn covers them all.
  auto turn = take_write_turn(*database, database->cancel_token());
  if (!turn) return std::unexpected(std::move(turn.error()));
  {
    auto connection = open_connection(database);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Refused before anything is written; what is written goes in one
    // transaction, so an open that fails leaves no part of the schema.
    if (auto owned = check_fixed_tables(*connection); !owned) return std::unexpected(std::move(owned.error()));
    auto laid = in_transaction(*connection, [&]() -> Status {
      auto script = connection->execute_script(kSchemaScript);
      if (!script) return std::unexpected(MemoryError::from_sql(std::move(script.error())));
      return ensure_cursor_indexes(*connection);
    });
    if (!laid) return std::unexpected(std::move(laid.error()));
  }
  std::shared_ptr<Memory> memory(new Memory(database));
  if (database->key_stores().region_keys_enabled()) {
    if (auto reconciled = reconcile_region_key_slots(database); !reconciled) {
      return std::unexpected(std::move(reconciled.error()));
    }
    if (auto reconciled = reconcile_atom_key_slots(database); !reconciled) {
      return std::unexpected(std::move(reconciled.error()));
    }
  }
  {
    auto connection = open_connection(database);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto cleaned = clean_stale_idempotency(*connection); !cleaned) {
      return std::unexpected(std::move(cleaned.error()));
    }
  }
  if (auto repaired = repair_similarity_edges(database); !repaired) return std::unexpected(std::move(repaired.error()));
  return memory;
}

Result<core::KeyRecord> check_region_key(core::Database& database, std::string_view name, const RegionRow& row) {
  auto forgotten = [&] { return failure(MemoryError::RegionForgotten{std::string(name)}); };
  if (!row.rsk_slot || !row.rsk_gen) return forgotten();
  auto record = database.key_stores().read_region_slot(*row.rsk_slot);
  if (!record) {
    const auto* io = record.error().get_if<io::StorageError::Io>();
    if (io != nullptr && io->error.kind() == io::IoErrorKind::NotFound) return forgotten();
    return std::unexpected(MemoryError::from_storage(std::move(record.error())));
  }
  if (record->state != core::SlotState::Live || record->id != static_cast<std::uint64_t>(row.id) ||
      record->gen != *row.rsk_gen) {
    return forgotten();
  }
  return std::move(*record);
}

Result<core::KeyRecord> Memory::check_region_key(std::string_view name, const RegionRow& row) {
  return mem::check_region_key(*database_, name, row);
}

Result<RegionHandle> Memory::attached_region(std::string_view name) {
  const std::string normalized = normalize_region_name(name);
  if (auto hit = regions_->handle_for(normalized)) return std::move(*hit);
  auto connection = open_connection(database_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = find_region_row(*connection, normalized);
  if (!row) return std::unexpected(std::move(row.error()));
  // Attached meanwhile by another thread.
  if (auto hit = regions_->handle_for(normalized)) return std::move(*hit);
  if (!*row) return failure(MemoryError::RegionNotFound{normalized});
  // A region a re-embed stopped in cannot be attached: what it needs is
  // that re-embed resumed.
  if (auto unmarked = refuse_reembed_mark(*connection, (*row)->id, normalized); !unmarked) {
    return std::unexpected(std::move(unmarked.error()));
  }
  return failure(MemoryError::RegionNotAttached{normalized});
}

Result<std::optional<RegionIdentity>> Memory::region(std::string_view name) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string normalized = normalize_region_name(name);
  std::optional<RegionIdentity> identity;
  {
    SealedSpan span(*database_);
    auto connection = open_connection(database_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = find_region_row(*connection, normalized);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      if (buffer::is_cancelled(token)) return interrupted();
      return std::optional<RegionIdentity>();
    }
    if ((*row)->encrypted) {
      if (auto key = check_region_key(normalized, **row); !key) return std::unexpected(std::move(key.error()));
    }
    if (buffer::is_cancelled(token)) return interrupted();
    identity = RegionIdentity{normalized, (*row)->dim, (*row)->metric, (*row)->encrypted, std::move((*row)->model_id)};
  }
  if (auto charged = read_limits::charge_bytes(ReadLimitKind::Result, identity->name.size()); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  if (auto charged = read_limits::charge_bytes(ReadLimitKind::Result, identity->model_id.size()); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return identity;
}

Result<std::vector<RegionIdentity>> Memory::list(bool check_keys) { return list_regions(database_, check_keys, true); }

Result<std::vector<RegionIdentity>> list_regions(const std::shared_ptr<core::Database>& database, bool check_keys,
                                                 bool under_span) {
  const buffer::SharedCancelToken token = database->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  std::vector<RegionIdentity> identities;
  {
    std::optional<SealedSpan> span;
    if (under_span) span.emplace(*database);
    auto connection = open_connection(database);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto rows = run_query(*connection, kRegionListing);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const sql::Row& values : rows->rows) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto name = decode_stored_text_ref(values.at(0));
      if (!name) return std::unexpected(std::move(name.error()));
      auto row = decode_region_row(std::span<const Value>(values).subspan(1));
      if (!row) return std::unexpected(std::move(row.error()));
      if (check_keys && row->encrypted) {
        if (auto key = check_region_key(*database, *name, *row); !key) return std::unexpected(std::move(key.error()));
      }
      identities.push_back(RegionIdentity{std::string(*name), row->dim, row->metric, row->encrypted, std::move(row->model_id)});
    }
    std::ranges::stable_sort(identities, [](const RegionIdentity& a, const RegionIdentity& b) {
      return byte_order_less(a.name, b.name);
    });
    if (buffer::is_cancelled(token)) return interrupted();
  }
  for (const RegionIdentity& identity : identities) {
    const std::uint64_t lengths[] = {identity.name.size(), identity.model_id.size()};
    if (auto charged = read_limits::charge_all(lengths); !charged) return std::unexpected(std::move(charged.error()));
  }
  return identities;
}

Result<std::vector<RegionIdentity>> Memory::regions() { return list(true); }

Result<std::vector<RegionIdentity>> Memory::all_regions() { return list(false); }

Result<std::int64_t> Memory::create_region(std::string_view name, std::shared_ptr<Embedder> embedder) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  return create(name, std::move(embedder), false, token);
}

Result<std::int64_t> Memory::create_encrypted_region(std::string_view name, std::shared_ptr<Embedder> embedder) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (!database_->key_stores().region_keys_enabled()) {
    return std::unexpected(MemoryError::from_storage(io::StorageError::RegionKeysDisabled{}));
  }
  return create(name, std::move(embedder), true, token);
}

Result<std::int64_t> Memory::create(std::string_view name, std::shared_ptr<Embedder> embedder, bool encrypted,
                                    const buffer::SharedCancelToken& token) {
  const std::string normalized = normalize_region_name(name);
  auto identity = embedder_identity(*embedder);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const std::uint16_t dim = identity->dim;
  const Metric metric = identity->metric;
  const std::string* model_id = &identity->model_id;
  if (buffer::is_cancelled(token)) return interrupted();

  // Dropped after the span, so a replaced index is freed outside the lock.
  std::vector<DetachedRegion> released;
  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  Result<std::int64_t> result = [&]() -> Result<std::int64_t> {
    SealedSpan span(*database_);
    if (buffer::is_cancelled(token)) return interrupted();
    auto connection = open_connection(database_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = find_region_row(*connection, normalized);
    if (!row) return std::unexpected(std::move(row.error()));
    const AttachRequest request{normalized, embedder, dim, metric, *model_id, encrypted};
    if (!*row) {
      if (buffer::is_cancelled(token)) return interrupted();
      // The attachment is made before the region's row commits and put in
      // after it without allocating: a region that exists is reported
      // created, and attached.
      std::optional<RegionCache::Prepared> attachment;
      released.reserve(1);
      const auto prepare = [&](std::int64_t id, RegionKeys keys) {
        attachment = prepare_attachment(request, id, std::move(keys), 0);
      };
      auto created = encrypted ? create_encrypted_region_record(*this, *connection, normalized, request.dim, metric,
                                                                *model_id, span, prepare)
                               : insert_plaintext_region(*connection, normalized, request.dim, metric, *model_id,
                                                         [&](std::int64_t id) { prepare(id, {}); });
      if (!created) return std::unexpected(std::move(created.error()));
      install_attachment(*this, std::move(*attachment), released);
      return *created;
    }
    if (auto unmarked = refuse_reembed_mark(*connection, (*row)->id, normalized); !unmarked) {
      return std::unexpected(std::move(unmarked.error()));
    }
    return attach_region_row(*this, *connection, request, **row, token, released);
  }();
  released.clear();
  return result;
}

}  // namespace roz::mem
