// Remember under an idempotency key, never replacing a live binding: the
// first call writes the atom and binds the key to it in one commit (the
// binding row before the atom row); an identical retry replays the bound
// id; a changed request is IdempotencyConflict. A replay or a conflict is
// decided by the read-only pre-check, before the embedder runs.
#include "mem/idempotency.h"
#include "mem/idempotency_digest.h"
#include "mem/id_sequence.h"
#include "mem/live_atoms.h"
#include "mem/payload_json.h"
#include "mem/region_resolution.h"
#include "mem/sealed_ann_cache.h"
#include "mem/write_turn.h"
#include "sql/connection/rollback_on_fault.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Result<RememberOutcome> Memory::remember_if_absent_keyed(std::string_view region, const AtomInput& atom,
                                                         std::span<const std::int64_t> sources,
                                                         const std::optional<sql::json::JsonValue>& evidence,
                                                         std::string_view key) {
  if (key.empty()) return std::unexpected(MemoryError::invalid("empty idempotency key"));
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  auto pin = revalidate_region(*this, name, *handle, token);
  if (!pin) return std::unexpected(std::move(pin.error()));
  if (auto scores = validate_scores(atom.score, atom.confidence); !scores) {
    return std::unexpected(std::move(scores.error()));
  }
  if (atom.embedding) {
    if (auto valid = validate_embedding(name, handle->dim, *atom.embedding, "passage", kAtomEmbedding); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  const std::vector<std::int64_t> sorted = sorted_unique_ids(sources);
  const platform::SecretKey* mac_key = handle->encrypted() ? handle->second_key.get() : nullptr;
  EntryDigest digest{atom.kind, build_key_info(mac_key, atom.kind, key), {}};
  {
    std::string payload;
    write_compact_json(atom.payload, payload);
    digest.request_mac = request_digest(mac_key, digest.key_mac, atom, payload, sorted, evidence);
    platform::secure_wipe(payload.data(), payload.capacity());
  }

  auto connection = open_connection(database_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  {
    std::optional<SealedSpan> span;
    if (handle->encrypted()) span.emplace(*database_);
    auto replay = precheck_bindings(*this, *connection, *handle, name, std::span(&digest, 1), token);
    if (span) span->end();
    if (!replay) {
      if (replay.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
      return std::unexpected(std::move(replay.error()));
    }
    if (replay->front()) return RememberOutcome{*replay->front(), false};
  }

  auto prepared = prepare_atom(*handle, name, atom, token);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  auto turn = take_write_turn(*database_, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Declared first, gone last: what it empties is dropped outside the span.
  std::optional<SealedWrite> sealed;
  std::optional<SealedSpan> span;
  if (handle->encrypted()) {
    span.emplace(*database_);
    sealed.emplace(*this, *handle);
  }
  Result<RememberOutcome> outcome;
  {
    std::lock_guard write(database_->memory_write_lock());
    PendingAtomKeys pending(span ? &*span : nullptr, handle->region_id);
    if (auto begun = run_statement(*connection, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
    const sql::RollbackOnFault unwinding(*connection);
    outcome = [&]() -> Result<RememberOutcome> {
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto same = check_region_row(*this, *connection, *handle, name, false); !same) {
        return std::unexpected(std::move(same.error()));
      }
      auto binding = lookup_binding(*this, *connection, *handle, digest.kind, digest.key_mac, true);
      if (!binding) return std::unexpected(std::move(binding.error()));
      RememberOutcome result;
      if (*binding) {
        // Bound by a concurrent call since the pre-check.
        if ((*binding)->request_mac != digest.request_mac) {
          return failure(MemoryError::IdempotencyConflict{(*binding)->atom_id});
        }
        if (buffer::is_cancelled(token)) return interrupted();
        result = RememberOutcome{(*binding)->atom_id, false};
      } else {
        if (auto live = select_live_atoms(*this, *connection, *handle, name, sorted); !live) {
          return std::unexpected(std::move(live.error()));
        }
        auto allocated = allocate_id_range(*connection, kNextAtomId, 1);
        if (!allocated) return std::unexpected(std::move(allocated.error()));
        if (auto bound = insert_binding(*connection, handle->region_id, digest, *allocated); !bound) {
          return std::unexpected(std::move(bound.error()));
        }
        if (auto inserted = insert_atom_row(*this, *connection, *handle, *allocated, atom, std::move(*prepared), pending);
            !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        if (auto linked = link_sources(*connection, *allocated, sorted, evidence); !linked) {
          return std::unexpected(std::move(linked.error()));
        }
        if (buffer::is_cancelled(token)) return interrupted();
        result = RememberOutcome{*allocated, true};
      }
      if (auto committed = run_statement(*connection, "COMMIT"); !committed) {
        return std::unexpected(std::move(committed.error()));
      }
      return result;
    }();
    if (outcome) {
      pending.disarm();
      raise_high_water(*handle, outcome->id);
      if (sealed) sealed->end();
    } else {
      outcome = std::unexpected(abandon_write(*connection, pending, std::move(outcome.error())));
      if (sealed) sealed->failed();
    }
  }
  if (span) span->end();
  if (!outcome && outcome.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
  return outcome;
}

}  // namespace roz::mem
