// Keyed batch without replacement: each entry replays its live binding or
// inserts a new atom and binds its key; a key bound by another request
// fails the whole batch before anything is written. The batch is one write
// transaction and one commit; the new atoms take one consecutive id range
// in input order. A batch that is all replays costs one read-only
// transaction and no embedder call. Like the plain batch, it does not take
// the engine's write lock.
#include "mem/idempotency.h"
#include "mem/region_resolution.h"
#include "mem/sealed_ann_cache.h"
#include "mem/remember_batch.h"
#include "mem/write_turn.h"
#include "platform/fatal.h"
#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<std::vector<RememberOutcome>> Memory::remember_if_absent_keyed_batch(std::string_view region,
                                                                           std::span<const KeyedAtom> entries) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (entries.empty()) return std::vector<RememberOutcome>{};
  auto start = start_keyed_batch(*this, region, entries, token);
  if (!start) return std::unexpected(std::move(start.error()));
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  const std::vector<AtomInput>& atoms = start->atoms;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const AtomInput& atom = atoms[i];
    if (auto scores = validate_scores(atom.score, atom.confidence); !scores) {
      return std::unexpected(std::move(scores.error()));
    }
    if (atom.embedding) {
      if (auto valid = validate_embedding(name, handle->dim, *atom.embedding, "passage",
                                          batch_atom_embedding(i, atoms.size()));
          !valid) {
        return std::unexpected(std::move(valid.error()));
      }
    }
  }
  const std::vector<EntryDigest> digests = batch_digests(*handle, entries);

  auto connection = open_connection(database_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  {
    std::optional<SealedSpan> span;
    if (handle->encrypted()) span.emplace(*database_);
    auto replays = precheck_bindings(*this, *connection, *handle, name, digests, token);
    if (span) span->end();
    if (!replays) {
      if (replays.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
      return std::unexpected(std::move(replays.error()));
    }
    bool all_replayed = true;
    std::vector<RememberOutcome> outcomes;
    for (const auto& replay : *replays) {
      all_replayed = all_replayed && replay.has_value();
      if (replay) outcomes.push_back(RememberOutcome{*replay, false});
    }
    if (all_replayed) return outcomes;
  }

  auto vectors = embed_batch(name, *handle, atoms, token);
  if (!vectors) return std::unexpected(std::move(vectors.error()));

  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Declared first, gone last: what it empties is dropped outside the span.
  std::optional<SealedWrite> sealed;
  std::optional<SealedSpan> span;
  if (handle->encrypted()) {
    span.emplace(*database_);
    sealed.emplace(*this, *handle);
  }
  std::int64_t greatest_inserted = 0;
  Result<std::vector<RememberOutcome>> outcomes;
  {
    PendingAtomKeys pending(span ? &*span : nullptr, handle->region_id);
    if (auto begun = run_statement(*connection, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
    const sql::RollbackOnFault unwinding(*connection);
    outcomes = [&]() -> Result<std::vector<RememberOutcome>> {
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto same = check_region_row(*this, *connection, *handle, name, false); !same) {
        return std::unexpected(std::move(same.error()));
      }
      std::vector<std::optional<RememberOutcome>> slots(entries.size());
      std::vector<std::size_t> to_insert;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (buffer::is_cancelled(token)) return interrupted();
        auto binding = lookup_binding(*this, *connection, *handle, digests[i].kind, digests[i].key_mac, true);
        if (!binding) return std::unexpected(std::move(binding.error()));
        if (!*binding) {
          to_insert.push_back(i);
        } else if ((*binding)->request_mac != digests[i].request_mac) {
          return failure(MemoryError::IdempotencyConflict{(*binding)->atom_id});
        } else {
          slots[i] = RememberOutcome{(*binding)->atom_id, false};
        }
      }
      if (!to_insert.empty()) {
        std::vector<AtomInput> inserting;
        std::vector<std::vector<float>> inserting_vectors;
        inserting.reserve(to_insert.size());
        inserting_vectors.reserve(to_insert.size());
        for (std::size_t i : to_insert) {
          inserting.push_back(atoms[i]);
          inserting_vectors.push_back(std::move((*vectors)[i]));
        }
        auto ids = insert_atom_batch(*this, *connection, *handle, std::move(inserting_vectors), inserting, pending,
                                     token);
        if (!ids) return std::unexpected(std::move(ids.error()));
        for (std::size_t n = 0; n < to_insert.size(); ++n) {
          if (buffer::is_cancelled(token)) return interrupted();
          if (auto bound = insert_binding(*connection, handle->region_id, digests[to_insert[n]], (*ids)[n]); !bound) {
            return std::unexpected(std::move(bound.error()));
          }
          slots[to_insert[n]] = RememberOutcome{(*ids)[n], true};
          greatest_inserted = std::max(greatest_inserted, (*ids)[n]);
        }
      }
      if (buffer::is_cancelled(token)) return interrupted();
      std::vector<RememberOutcome> result;
      result.reserve(slots.size());
      for (const auto& slot : slots) {
        if (!slot) platform::fatal("remember_if_absent_keyed_batch: every entry is replayed or written");
        result.push_back(*slot);
      }
      if (auto committed = run_statement(*connection, "COMMIT"); !committed) {
        return std::unexpected(std::move(committed.error()));
      }
      return result;
    }();
    if (outcomes) {
      pending.disarm();
      if (greatest_inserted > 0) raise_high_water(*handle, greatest_inserted);
      if (sealed) sealed->end();
    } else {
      outcomes = std::unexpected(abandon_write(*connection, pending, std::move(outcomes.error())));
      if (sealed) sealed->failed();
    }
  }
  if (span) span->end();
  if (!outcomes && outcomes.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
  return outcomes;
}

}  // namespace roz::mem
