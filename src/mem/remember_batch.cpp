#include "mem/remember_batch.h"

#include "mem/id_sequence.h"
#include "mem/region_resolution.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_atom.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<std::vector<std::vector<float>>> embed_batch(std::string_view name, const RegionHandle& handle,
                                                    std::span<const AtomInput> atoms,
                                                    const buffer::SharedCancelToken& token) {
  for (const AtomInput& atom : atoms) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (auto scores = validate_scores(atom.score, atom.confidence); !scores) {
      return std::unexpected(std::move(scores.error()));
    }
  }
  std::vector<std::string> texts;
  for (const AtomInput& atom : atoms) {
    if (!atom.embedding) texts.push_back(atom.text);
  }
  std::vector<std::vector<float>> computed;
  if (!texts.empty()) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto vectors = handle.embedder->embed_with_cancel(texts, token);
    if (!vectors) return std::unexpected(model_call_failure(std::move(vectors.error()), token));
    if (buffer::is_cancelled(token)) return interrupted();
    if (vectors->size() != texts.size()) {
      return std::unexpected(MemoryError::invalid(
          format_text("embedder returned {} vectors for {} texts", vectors->size(), texts.size())));
    }
    computed = std::move(*vectors);
  }
  std::vector<std::vector<float>> out;
  out.reserve(atoms.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const AtomInput& atom = atoms[i];
    if (buffer::is_cancelled(token)) return interrupted();
    std::vector<float> vector = atom.embedding ? *atom.embedding : std::move(computed[next++]);
    const std::string supplied = atom.embedding ? batch_atom_embedding(i, atoms.size()) : std::string();
    if (auto valid = validate_embedding(name, handle.dim, vector, "passage", supplied); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    out.push_back(std::move(vector));
  }
  return out;
}

Result<std::vector<std::int64_t>> insert_atom_batch(Memory& memory, sql::Connection& connection,
                                                    const RegionHandle& handle,
                                                    std::vector<std::vector<float>> vectors,
                                                    std::span<const AtomInput> atoms, PendingAtomKeys& pending,
                                                    const buffer::SharedCancelToken& token) {
  const auto n = static_cast<std::int64_t>(atoms.size());
  auto first = allocate_id_range(connection, kNextAtomId, n);
  if (!first) return std::unexpected(std::move(first.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(atoms.size());
  for (std::int64_t i = 0; i < n; ++i) ids.push_back(*first + i);
  const std::string statement = atom_insert_statement(handle);

  if (!handle.encrypted()) {
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      PreparedAtom prepared = prepare_row(atoms[i], std::move(vectors[i]));
      if (auto inserted = insert_plaintext_atom_row(connection, statement, handle, ids[i], atoms[i], prepared);
          !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
    }
  } else {
    // Every atom is sealed before the key store is touched, which then
    // costs one write pass and one sync for the whole batch.
    std::vector<PreparedAtom> prepared;
    std::vector<std::vector<std::uint8_t>> blobs;
    std::vector<std::pair<std::uint64_t, crypto::WrappedKey>> keys;
    prepared.reserve(atoms.size());
    blobs.reserve(atoms.size());
    keys.reserve(atoms.size());
    AtomCiphers ciphers(*handle.region_key);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      PreparedAtom row = prepare_row(atoms[i], std::move(vectors[i]));
      auto sealed = seal_atom(ciphers, static_cast<std::uint64_t>(ids[i]), {atoms[i].kind, row.immutable},
                              row.embedding, atoms[i].text, row.payload_text);
      platform::secure_wipe(row.payload_text.data(), row.payload_text.capacity());
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      blobs.push_back(std::move(sealed->blob));
      keys.emplace_back(static_cast<std::uint64_t>(ids[i]), sealed->wrapped_key);
      prepared.push_back(std::move(row));
    }
    auto slots = memory.database()->key_stores().allocate_atom_keys_batch(keys);
    for (auto& key : keys) platform::secure_wipe(key.second.data(), key.second.size());
    if (!slots) return std::unexpected(MemoryError::from_storage(std::move(slots.error())));
    std::vector<AtomKeyRef> bindings;
    bindings.reserve(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      bindings.push_back(AtomKeyRef{static_cast<std::uint64_t>(ids[i]), (*slots)[i].second, (*slots)[i].first});
      pending.append(bindings.back());
    }
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto inserted = insert_sealed_atom_row(connection, statement, handle, ids[i], atoms[i], prepared[i],
                                                 std::move(blobs[i]), bindings[i]);
          !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
    }
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return ids;
}

Result<std::vector<std::int64_t>> Memory::remember_batch(std::string_view region, std::span<const AtomInput> atoms) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (atoms.empty()) return std::vector<std::int64_t>{};
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto pin = revalidate_region(*this, name, *handle, token);
  if (!pin) return std::unexpected(std::move(pin.error()));
  auto vectors = embed_batch(name, *handle, atoms, token);
  if (!vectors) return std::unexpected(std::move(vectors.error()));

  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  auto connection = open_connection(database_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Declared first, gone last: what it empties is dropped outside the span.
  std::optional<SealedWrite> sealed;
  std::optional<SealedSpan> span;
  if (handle->encrypted()) {
    span.emplace(*database_);
    sealed.emplace(*this, *handle);
  }
  Result<std::vector<std::int64_t>> ids;
  {
    PendingAtomKeys pending(span ? &*span : nullptr, handle->region_id);
    if (auto begun = run_statement(*connection, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
    const sql::RollbackOnFault unwinding(*connection);
    ids = [&]() -> Result<std::vector<std::int64_t>> {
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto same = check_region_row(*this, *connection, *handle, name, false); !same) {
        return std::unexpected(std::move(same.error()));
      }
      auto inserted = insert_atom_batch(*this, *connection, *handle, std::move(*vectors), atoms, pending, token);
      if (!inserted) return inserted;
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto committed = run_statement(*connection, "COMMIT"); !committed) {
        return std::unexpected(std::move(committed.error()));
      }
      return inserted;
    }();
    if (ids) {
      pending.disarm();
      raise_high_water(*handle, ids->back());
      if (sealed) sealed->end();
    } else {
      ids = std::unexpected(abandon_write(*connection, pending, std::move(ids.error())));
      if (sealed) sealed->failed();
    }
  }
  if (span) span->end();
  if (!ids && ids.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
  return ids;
}

}  // namespace roz::mem
