#include "mem/idempotency.h"

#include <set>

#include "mem/count.h"
#include "mem/idempotency_digest.h"
#include "mem/payload_json.h"
#include "mem/region_resolution.h"
#include "mem/sealed_atom.h"
#include "mem/stored_value.h"
#include "mem/text_format.h"
#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<std::optional<Binding>> lookup_binding(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                                              std::string_view kind, std::string_view key_mac, bool delete_stale) {
  const Value key[] = {Value::integer(handle.region_id), Value::text(kind), Value::text(key_mac)};
  auto bound = run_query(connection,
                         "SELECT request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND "
                         "key_mac = $3",
                         key);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (bound->rows.empty()) return std::optional<Binding>();
  const sql::Row& row = bound->rows.front();
  auto atom_id = decode_stored_integer(row.at(1));
  if (!atom_id) return std::unexpected(std::move(atom_id.error()));

  // The id column leads so that the key-record reader can check the slot
  // still holds this atom.
  const std::string statement = format_text(
      "SELECT {} FROM {} WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR expires_at > $3)",
      handle.encrypted() ? "id, key_slot, key_gen" : "id", handle.atom_table);
  const Value parameters[] = {Value::integer(handle.region_id), Value::integer(*atom_id),
                              Value::timestamp(now_micros())};
  auto atom = run_query(connection, statement, parameters);
  if (!atom) return std::unexpected(std::move(atom.error()));
  bool live = !atom->rows.empty();
  if (live && handle.encrypted()) {
    auto keys = read_atom_key_records_from_file(*memory.database(), atom->rows, 1, 2);
    if (!keys) return std::unexpected(std::move(keys.error()));
    live = keys->front();
  }
  if (!live) {
    if (delete_stale) {
      if (auto deleted = run_statement(
              connection, "DELETE FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3", key);
          !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
    }
    return std::optional<Binding>();
  }
  auto request_mac = decode_stored_text_ref(row.at(0));
  if (!request_mac) return std::unexpected(std::move(request_mac.error()));
  return std::optional<Binding>(Binding{std::string(*request_mac), *atom_id});
}

Status insert_binding(sql::Connection& connection, std::int64_t region_id, const EntryDigest& digest,
                      std::int64_t atom_id) {
  const Value parameters[] = {Value::integer(region_id), Value::text(digest.kind), Value::text(digest.key_mac),
                              Value::text(digest.request_mac), Value::integer(atom_id)};
  return run_statement(connection,
                       "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES ($1, "
                       "$2, $3, $4, $5)",
                       parameters);
}

Status check_batch_keys(std::span<const KeyedAtom> entries) {
  std::set<std::string_view> seen;
  for (const KeyedAtom& entry : entries) {
    if (entry.key.empty()) return std::unexpected(MemoryError::invalid("empty idempotency key"));
    if (!seen.insert(entry.key).second) {
      return std::unexpected(MemoryError::invalid(
          format_text("idempotency key {} appears twice in one batch", quoted_text(entry.key))));
    }
  }
  return {};
}

std::vector<AtomInput> split_keyed_entries(std::span<const KeyedAtom> entries) {
  std::vector<AtomInput> atoms;
  atoms.reserve(entries.size());
  for (const KeyedAtom& entry : entries) atoms.push_back(entry.atom);
  return atoms;
}

Result<KeyedBatchStart> start_keyed_batch(Memory& memory, std::string_view region, std::span<const KeyedAtom> entries,
                                          const buffer::SharedCancelToken& token) {
  std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  std::vector<AtomInput> atoms = split_keyed_entries(entries);
  if (auto keys = check_batch_keys(entries); !keys) return std::unexpected(std::move(keys.error()));
  auto pin = revalidate_region(memory, name, *handle, token);
  if (!pin) return std::unexpected(std::move(pin.error()));
  return KeyedBatchStart{std::move(name), std::move(*handle), std::move(atoms), std::move(*pin)};
}

std::vector<EntryDigest> batch_digests(const RegionHandle& handle, std::span<const KeyedAtom> entries) {
  const platform::SecretKey* mac_key = handle.encrypted() ? handle.second_key.get() : nullptr;
  std::vector<EntryDigest> digests;
  digests.reserve(entries.size());
  std::string payload;
  for (const KeyedAtom& entry : entries) {
    payload.clear();
    write_compact_json(entry.atom.payload, payload);
    std::string key_mac = build_key_info(mac_key, entry.atom.kind, entry.key);
    std::string request_mac = request_digest(mac_key, key_mac, entry.atom, payload, {}, std::nullopt);
    digests.push_back(EntryDigest{entry.atom.kind, std::move(key_mac), std::move(request_mac)});
  }
  platform::secure_wipe(payload.data(), payload.capacity());
  return digests;
}

Result<std::vector<std::optional<std::int64_t>>> precheck_bindings(Memory& memory, sql::Connection& connection,
                                                                  const RegionHandle& handle, std::string_view name,
                                                                  std::span<const EntryDigest> digests,
                                                                  const buffer::SharedCancelToken& token) {
  if (auto begun = run_statement(connection, "BEGIN READ ONLY"); !begun) return std::unexpected(std::move(begun.error()));
  const sql::RollbackOnFault unwinding(connection);
  auto decided = [&]() -> Result<std::vector<std::optional<std::int64_t>>> {
    if (buffer::is_cancelled(token)) return interrupted();
    if (auto same = check_region_row(memory, connection, handle, name, false); !same) {
      return std::unexpected(std::move(same.error()));
    }
    std::vector<std::optional<std::int64_t>> replays;
    replays.reserve(digests.size());
    for (const EntryDigest& digest : digests) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto binding = lookup_binding(memory, connection, handle, digest.kind, digest.key_mac, false);
      if (!binding) return std::unexpected(std::move(binding.error()));
      if (*binding && (*binding)->request_mac != digest.request_mac) {
        return failure(MemoryError::IdempotencyConflict{(*binding)->atom_id});
      }
      replays.push_back(*binding ? std::optional<std::int64_t>((*binding)->atom_id) : std::nullopt);
    }
    if (buffer::is_cancelled(token)) return interrupted();
    if (auto committed = run_statement(connection, "COMMIT"); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return replays;
  }();
  if (!decided) (void)connection.execute("ROLLBACK");
  return decided;
}

}  // namespace roz::mem
