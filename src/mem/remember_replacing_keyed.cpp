// Replacing keyed remember: each entry becomes the sole occupant of its
// key. A live binding of another request is rebound to a new atom and the
// atom it named is deleted with everything keyed by it, in the same write
// transaction as the insert, so concurrent writers of one key serialise
// instead of each inserting. Every decision is taken inside that
// transaction, under the engine's write lock; there is no read-only
// pre-check, so a batch that is all replays still embeds.
#include <algorithm>
#include <mutex>

#include "mem/atom_delete.h"
#include "mem/forget.h"
#include "mem/idempotency.h"
#include "mem/region_resolution.h"
#include "mem/remember_batch.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_segment.h"
#include "mem/write_turn.h"
#include "platform/fatal.h"
#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

struct ReplacedBatch {
  std::vector<RememberOutcome> outcomes;
  std::vector<AtomKeyRef> retired;
};

Status rebind(sql::Connection& connection, std::int64_t region_id, const EntryDigest& digest, std::int64_t atom_id) {
  const sql::Value parameters[] = {sql::Value::integer(region_id), sql::Value::text(digest.kind),
                                   sql::Value::text(digest.key_mac), sql::Value::text(digest.request_mac),
                                   sql::Value::integer(atom_id)};
  return run_statement(connection,
                       "UPDATE memory_idempotency SET request_mac = $4, atom_id = $5 "
                       "WHERE region_id = $1 AND kind = $2 AND key_mac = $3",
                       parameters);
}

// Inside the open transaction: replays, inserts, rebinds, and the deletion
// of the superseded atoms. The key refs of those atoms are read before
// their rows go; they are erased only after the commit.
Result<ReplacedBatch> write_replacing_batch(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                                            std::string_view name, std::span<const AtomInput> atoms,
                                            std::vector<std::vector<float>>& vectors,
                                            std::span<const EntryDigest> digests, PendingAtomKeys& pending,
                                            const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto same = check_region_row(memory, connection, handle, name, false); !same) {
    return std::unexpected(std::move(same.error()));
  }
  std::vector<std::optional<Binding>> bindings;
  bindings.reserve(digests.size());
  for (const EntryDigest& digest : digests) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto binding = lookup_binding(memory, connection, handle, digest.kind, digest.key_mac, true);
    if (!binding) return std::unexpected(std::move(binding.error()));
    bindings.push_back(std::move(*binding));
  }
  std::vector<std::optional<RememberOutcome>> slots(digests.size());
  std::vector<std::size_t> to_write;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (bindings[i] && bindings[i]->request_mac == digests[i].request_mac) {
      slots[i] = RememberOutcome{bindings[i]->atom_id, false};
    } else {
      to_write.push_back(i);
    }
  }
  std::vector<std::int64_t> superseded;
  if (!to_write.empty()) {
    std::vector<AtomInput> writing;
    std::vector<std::vector<float>> writing_vectors;
    writing.reserve(to_write.size());
    writing_vectors.reserve(to_write.size());
    for (std::size_t i : to_write) {
      writing.push_back(atoms[i]);
      writing_vectors.push_back(std::move(vectors[i]));
    }
    auto ids = insert_atom_batch(memory, connection, handle, std::move(writing_vectors), writing, pending, token);
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (std::size_t n = 0; n < to_write.size(); ++n) {
      if (buffer::is_cancelled(token)) return interrupted();
      const std::size_t i = to_write[n];
      if (slots[i]) platform::fatal("remember_replacing_keyed_batch: each index is taken once");
      if (bindings[i]) {
        if (auto bound = rebind(connection, handle.region_id, digests[i], (*ids)[n]); !bound) {
          return std::unexpected(std::move(bound.error()));
        }
        superseded.push_back(bindings[i]->atom_id);
      } else if (auto bound = insert_binding(connection, handle.region_id, digests[i], (*ids)[n]); !bound) {
        return std::unexpected(std::move(bound.error()));
      }
      slots[i] = RememberOutcome{(*ids)[n], true};
    }
  }
  ReplacedBatch result;
  if (!superseded.empty()) {
    if (handle.encrypted()) {
      // An atom an external callback holds is not superseded: nothing of
      // the batch is kept.
      const std::vector<std::uint64_t> held(superseded.begin(), superseded.end());
      if (auto unpinned = memory.database()->key_stores().ensure_atoms_unpinned(held); !unpinned) {
        return std::unexpected(MemoryError::from_storage(std::move(unpinned.error())));
      }
    }
    const std::string ids = id_list(superseded, ", ");
    if (handle.encrypted()) {
      auto refs = read_atom_key_refs(connection, handle.region_id, handle.atom_table, ids);
      if (!refs) return std::unexpected(std::move(refs.error()));
      result.retired = std::move(*refs);
    }
    if (auto deleted = delete_atoms(connection, handle.region_id, handle.atom_table, ids); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  result.outcomes.reserve(slots.size());
  for (const auto& slot : slots) {
    if (!slot) platform::fatal("remember_replacing_keyed_batch: every entry is replayed or written");
    result.outcomes.push_back(*slot);
  }
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto committed = run_statement(connection, "COMMIT"); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return result;
}

}  // namespace

Result<std::vector<RememberOutcome>> Memory::remember_replacing_keyed_batch(std::string_view region,
                                                                           std::span<const KeyedAtom> entries) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (entries.empty()) return std::vector<RememberOutcome>{};
  auto start = start_keyed_batch(*this, region, entries, token);
  if (!start) return std::unexpected(std::move(start.error()));
  const std::string& name = start->name;
  const RegionHandle* handle = &start->handle;
  const std::vector<AtomInput>& atoms = start->atoms;
  auto vectors = embed_batch(name, *handle, atoms, token);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  const std::vector<EntryDigest> digests = batch_digests(*handle, entries);

  auto connection = open_connection(database_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Declared first, gone last: what it empties is dropped outside the span.
  std::optional<SealedWrite> sealed;
  std::optional<SealedSpan> span;
  if (handle->encrypted()) {
    span.emplace(*database_);
    sealed.emplace(*this, *handle);
  }
  Result<std::vector<RememberOutcome>> outcomes;
  {
    std::lock_guard write(database_->memory_write_lock());
    outcomes = [&]() -> Result<std::vector<RememberOutcome>> {
      if (buffer::is_cancelled(token)) return interrupted();
      if (span) {
        if (auto retired = retire_sealed_segment(*database_, *connection, handle->region_id, handle->atom_table, *span);
            !retired) {
          return std::unexpected(std::move(retired.error()));
        }
      }
      PendingAtomKeys pending(span ? &*span : nullptr, handle->region_id);
      if (auto begun = run_statement(*connection, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
      const sql::RollbackOnFault unwinding(*connection);
      auto written = write_replacing_batch(*this, *connection, *handle, name, atoms, *vectors, digests, pending, token);
      if (!written) {
        auto failure = abandon_write(*connection, pending, std::move(written.error()));
        if (sealed) sealed->failed();
        return std::unexpected(std::move(failure));
      }
      pending.disarm();
      // The replaced atoms leave the sealed cache with their keys.
      if (!written->retired.empty()) {
        if (auto erased = erase_atom_keys(*span, written->retired, handle->region_id); !erased) {
          sealed->cleared();
          return std::unexpected(std::move(erased.error()));
        }
      }
      std::int64_t greatest = 0;
      for (const RememberOutcome& outcome : written->outcomes) greatest = std::max(greatest, outcome.id);
      raise_high_water(*handle, greatest);
      if (sealed) sealed->end();
      return std::move(written->outcomes);
    }();
  }
  if (span) span->end();
  if (!outcomes && outcomes.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
  return outcomes;
}

Result<RememberOutcome> Memory::remember_replacing_keyed(std::string_view region, const AtomInput& atom,
                                                         std::string_view key) {
  const KeyedAtom entry{atom, std::string(key)};
  auto outcomes = remember_replacing_keyed_batch(region, std::span(&entry, 1));
  if (!outcomes) return std::unexpected(std::move(outcomes.error()));
  if (outcomes->empty()) return std::unexpected(MemoryError::invalid("keyed replace returned no outcome"));
  return outcomes->back();
}

}  // namespace roz::mem
