#include "mem/attestation.h"

#include <algorithm>
#include <map>
#include <set>

#include "crypto/seal.h"
#include "crypto/subkeys.h"
#include "mem/engine.h"
#include "mem/region_attachment.h"
#include "mem/region_resolution.h"
#include "mem/sealed_atom.h"
#include "mem/schema.h"
#include "mem/text_format.h"
#include "mem/sealed_span.h"

namespace roz::mem {
namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

std::string batch_ids(std::span<const std::int64_t> ids) {
  return id_list(std::vector<std::int64_t>(ids.begin(), ids.end()), ",");
}

// What one sealed row of a batch gave: usable (binding and blob), or not,
// and the fields its blob may be bound to.
struct SealedRow {
  std::optional<AtomKeyRef> ref;
  std::vector<std::uint8_t> blob;
  std::string kind;
  bool immutable = false;
};

bool store_missing(const io::StorageError& error) {
  const auto* io = error.get_if<io::StorageError::Io>();
  return io != nullptr && io->error.kind() == io::IoErrorKind::NotFound;
}

// Unwrap, derive, open with the id bound, and compare the row's kind and
// flag with what the blob is bound to (a blob sealed before the binding
// existed is bound to none); the plaintext and the keys are wiped before
// the verdict is returned.
AtomAttestation open_verdict(const platform::SecretKey& atom_wrap_key, const SealedRow& row, const core::KeyRecord& record,
                             std::int64_t id) {
  AtomAttestation out{id, AttestationVerdict::Tampered, false, row.ref->key_slot, record.gen};
  auto atom_key = crypto::unwrap_key(atom_wrap_key.bytes(), record.wrapped_key);
  if (!atom_key) return out;
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key->bytes());
  atom_key->wipe();
  auto plaintext = crypto::seal::open(keys, static_cast<std::uint64_t>(id), row.blob);
  const bool fields_hold =
      plaintext && crypto::seal::binding_of(keys, static_cast<std::uint64_t>(id),
                                            atom_seal_binding({row.kind, row.immutable}),
                                            row.blob) != crypto::seal::Binding::Differs;
  keys.zeroize();
  out.aad_bound = true;
  if (fields_hold) out.verdict = AttestationVerdict::Authentic;
  return out;  // the plaintext buffer wipes itself
}

Status attest_sealed_batch(core::Database& database, sql::Connection& connection, std::int64_t region_id,
                           std::string_view atom_table, const platform::SecretKey& atom_wrap_key,
                           std::span<const std::int64_t> batch, const buffer::SharedCancelToken& token,
                           std::vector<AtomAttestation>& out) {
  if (buffer::is_cancelled(token)) return interrupted();
  const sql::Value parameters[] = {sql::Value::integer(region_id)};
  auto rows = run_query(connection,
                        format_text("SELECT id, key_slot, sealed, key_gen, kind, immutable FROM {} WHERE region_id = "
                                    "$1 AND id IN ({})",
                                    atom_table, batch_ids(batch)),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::int64_t, SealedRow> found;
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    SealedRow entry;
    auto ref = decode_atom_key_ref(*id, row.at(1), row.at(3));
    auto kind = decode_stored_text(row.at(4));
    auto immutable = decode_stored_integer(row.at(5));
    if (ref && kind && immutable && row.at(2).kind() == sql::ValueKind::Blob) {
      entry.kind = std::move(*kind);
      entry.immutable = *immutable != 0;
      entry.ref = *ref;
      const auto bytes = row.at(2).as_bytes();
      entry.blob.assign(bytes.begin(), bytes.end());
    }
    found[*id] = std::move(entry);
  }
  std::vector<std::uint32_t> slots;
  std::map<std::int64_t, std::size_t> slot_index;
  for (const auto& [id, row] : found) {
    if (!row.ref) continue;
    slot_index[id] = slots.size();
    slots.push_back(row.ref->key_slot);
  }
  std::vector<core::AtomKeyLookup> lookups;
  bool no_store = false;
  if (!slots.empty()) {
    auto read = database.key_stores().read_atom_slots_each(slots);
    if (!read && store_missing(read.error())) {
      no_store = true;
    } else if (!read) {
      return std::unexpected(MemoryError::from_storage(std::move(read.error())));
    } else {
      lookups = std::move(*read);
    }
  }
  for (std::int64_t id : batch) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto it = found.find(id);
    if (it == found.end()) {
      out.push_back({id, AttestationVerdict::Missing, false, std::nullopt, std::nullopt});
      continue;
    }
    const SealedRow& row = it->second;
    if (!row.ref) {
      out.push_back({id, AttestationVerdict::Tampered, false, std::nullopt, std::nullopt});
      continue;
    }
    if (no_store) {
      out.push_back({id, AttestationVerdict::KeyErased, false, row.ref->key_slot, std::nullopt});
      continue;
    }
    const core::AtomKeyLookup& lookup = lookups.at(slot_index.at(id));
    if (!lookup) {
      out.push_back({id, AttestationVerdict::Tampered, false, row.ref->key_slot, std::nullopt});
      continue;
    }
    const bool live = lookup->state == core::SlotState::Live && lookup->id == row.ref->atom_id &&
                      lookup->gen == row.ref->key_gen;
    if (!live) {
      out.push_back({id, AttestationVerdict::KeyErased, false, row.ref->key_slot, lookup->gen});
      continue;
    }
    out.push_back(open_verdict(atom_wrap_key, row, *lookup, id));
  }
  return {};
}

Status attest_plaintext_batch(sql::Connection& connection, std::int64_t region_id, std::string_view atom_table,
                              std::span<const std::int64_t> batch, const buffer::SharedCancelToken& token,
                              std::vector<AtomAttestation>& out) {
  if (buffer::is_cancelled(token)) return interrupted();
  const sql::Value parameters[] = {sql::Value::integer(region_id)};
  auto rows = run_query(
      connection,
      format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, batch_ids(batch)), parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::int64_t> present;
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    present.insert(*id);
  }
  for (std::int64_t id : batch) {
    if (buffer::is_cancelled(token)) return interrupted();
    out.push_back({id, present.contains(id) ? AttestationVerdict::PlaintextUnattested : AttestationVerdict::Missing,
                   false, std::nullopt, std::nullopt});
  }
  return {};
}

template <typename Batch>
Result<std::vector<AtomAttestation>> in_batches(std::span<const std::int64_t> ids, Batch&& batch) {
  std::vector<AtomAttestation> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kAttestBatch) {
    if (auto done = batch(ids.subspan(at, std::min(kAttestBatch, ids.size() - at)), out); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return out;
}

}  // namespace

std::string_view verdict_text(AttestationVerdict verdict) {
  switch (verdict) {
    case AttestationVerdict::Authentic: return "authentic";
    case AttestationVerdict::Tampered: return "tampered";
    case AttestationVerdict::KeyErased: return "key_erased";
    case AttestationVerdict::Missing: return "missing";
    case AttestationVerdict::PlaintextUnattested: return "plaintext_unattested";
  }
  return "missing";
}

Result<std::vector<AtomAttestation>> attest_sealed_atoms(core::Database& database, sql::Connection& connection,
                                                         std::int64_t region_id, std::string_view atom_table,
                                                         const platform::SecretKey& atom_wrap_key,
                                                         std::span<const std::int64_t> ids,
                                                         const buffer::SharedCancelToken& token) {
  return in_batches(ids, [&](std::span<const std::int64_t> batch, std::vector<AtomAttestation>& out) {
    return attest_sealed_batch(database, connection, region_id, atom_table, atom_wrap_key, batch, token, out);
  });
}

Result<std::vector<AtomAttestation>> attest_plaintext_atoms(sql::Connection& connection, std::int64_t region_id,
                                                            std::string_view atom_table,
                                                            std::span<const std::int64_t> ids,
                                                            const buffer::SharedCancelToken& token) {
  return in_batches(ids, [&](std::span<const std::int64_t> batch, std::vector<AtomAttestation>& out) {
    return attest_plaintext_batch(connection, region_id, atom_table, batch, token, out);
  });
}

Result<std::vector<AtomAttestation>> Memory::verify(std::string_view region, std::span<const std::int64_t> ids) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (ids.empty()) return std::vector<AtomAttestation>{};
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  Result<std::vector<AtomAttestation>> result;
  if (!handle->encrypted()) {
    std::optional<core::RegionPin> pin;
    std::optional<sql::Connection> connection;
    {
      SealedSpan span(*database_);
      auto opened = open_connection(database_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (auto checked = check_region_row(*this, *opened, *handle, name, false); !checked) {
        evict_if_not_found(*this, name, handle->region_id, checked.error(), span);
        return std::unexpected(std::move(checked.error()));
      }
      pin.emplace(database_->key_stores().pin_region(static_cast<std::uint64_t>(handle->region_id)));
      connection.emplace(std::move(*opened));
    }
    result = attest_plaintext_atoms(*connection, handle->region_id, handle->atom_table, ids, token);
  } else {
    SealedSpan span(*database_);
    auto connection = open_connection(database_);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto checked = check_region_row(*this, *connection, *handle, name, false); !checked) {
      evict_if_not_found(*this, name, handle->region_id, checked.error(), span);
      return std::unexpected(std::move(checked.error()));
    }
    result = attest_sealed_atoms(*database_, *connection, handle->region_id, handle->atom_table, *handle->region_key,
                                 ids, token);
    if (!result) evict_if_not_found(*this, name, handle->region_id, result.error(), span);
  }
  if (!result) return result;
  if (buffer::is_cancelled(token)) return interrupted();
  return result;
}

Result<std::vector<AtomAttestation>> maintenance_verify(const std::shared_ptr<core::Database>& database,
                                                        std::string_view region, std::span<const std::int64_t> ids) {
  const buffer::SharedCancelToken token = database->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  SealedSpan span(*database);
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto row = find_region_row(*connection, name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return failure(MemoryError::RegionNotFound{name});
  if (auto unmarked = refuse_reembed_mark(*connection, (*row)->id, name); !unmarked) {
    return std::unexpected(std::move(unmarked.error()));
  }
  std::optional<platform::SecretKey> wrap_key;
  if ((*row)->encrypted) {
    if (!database->key_stores().region_keys_enabled()) {
      return std::unexpected(MemoryError::from_storage(io::StorageError::RegionKeysDisabled{}));
    }
    auto record = check_region_key(*database, name, **row);
    if (!record) return std::unexpected(std::move(record.error()));
    auto region_key = database->key_stores().unwrap_region_key(record->wrapped_key);
    if (!region_key) return std::unexpected(MemoryError::from_storage(std::move(region_key.error())));
    wrap_key.emplace(crypto::derive_atom_wrap_key(region_key->bytes()));
    region_key->wipe();
  }
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string table = atom_table_name((*row)->dim, (*row)->metric, (*row)->encrypted);
  auto result = wrap_key ? attest_sealed_atoms(*database, *connection, (*row)->id, table, *wrap_key, ids, token)
                         : attest_plaintext_atoms(*connection, (*row)->id, table, ids, token);
  if (!result) return result;
  if (buffer::is_cancelled(token)) return interrupted();
  return result;
}

}  // namespace roz::mem
