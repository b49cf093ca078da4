#include "mem/remember.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "mem/chain_change.h"
#include "mem/count.h"
#include "mem/id_sequence.h"
#include "mem/link.h"
#include "mem/live_atoms.h"
#include "mem/payload_escape.h"
#include "mem/payload_json.h"
#include "mem/region_resolution.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_atom.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "platform/fatal.h"
#include "sql/connection/rollback_on_fault.h"
#include "tavex-ann/point/point_store.h"

namespace roz::mem {

namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// The eleven parameters of both atom INSERTs; $4 to $6 are the embedding,
// payload and text of a plaintext row, the blob and key binding of a
// sealed one.
std::array<Value, 11> row_parameters(std::int64_t id, const RegionHandle& handle, const AtomInput& atom,
                                     PreparedAtom& prepared, Value fourth, Value fifth, Value sixth) {
  return {Value::integer(id),
          Value::integer(handle.region_id),
          Value::text(atom.kind),
          std::move(fourth),
          std::move(fifth),
          std::move(sixth),
          Value::real(atom.score),
          Value::real(atom.confidence),
          Value::integer(prepared.immutable ? 1 : 0),
          std::move(prepared.created_at),
          std::move(prepared.expires_at)};
}

}  // namespace

PendingAtomKeys::~PendingAtomKeys() {
  if (armed_ && !entries_.empty() && span_ != nullptr) (void)tombstone();
}

void PendingAtomKeys::append(const AtomKeyRef& binding) {
  if (span_ == nullptr) platform::fatal("PendingAtomKeys::append: an atom key allocated outside a sealed span");
  entries_.push_back({binding.atom_id, binding.key_slot, binding.key_gen});
}

std::expected<void, io::StorageError> PendingAtomKeys::tombstone() {
  armed_ = false;
  if (entries_.empty()) return {};
  auto erased = span_->database().key_stores().tombstone_atom_keys(span_->key_context(), entries_,
                                                                    static_cast<std::uint64_t>(region_id_));
  if (!erased) return std::unexpected(std::move(erased.error()));
  return {};
}

Status validate_scores(float score, float confidence) {
  if (!std::isfinite(score)) return std::unexpected(MemoryError::invalid("atom importance must be finite"));
  if (!std::isfinite(confidence)) return std::unexpected(MemoryError::invalid("atom confidence must be finite"));
  if (confidence < 0.0f || confidence > 1.0f) {
    return std::unexpected(MemoryError::invalid("atom confidence must be between 0 and 1"));
  }
  return {};
}

Status check_plaintext_payload(const sql::json::JsonValue& payload, std::string_view stored, bool escaped,
                               bool escape_nul) {
  if (escaped && escape_nul) return {};
  // The compact text shows the character as an escape; only then is the
  // tree searched (a backslash before "u0000" shows alike). An escaped form
  // shows none, so a payload escaped only for its own "text_escape" member
  // is always searched.
  if (!escaped && stored.find("\\u0000") == std::string_view::npos) return {};
  auto place = nul_character_place(payload);
  if (!place) return {};
  return std::unexpected(MemoryError::invalid("a payload cannot hold U+0000: found in " + *place));
}

Status validate_embedding(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                          std::string_view label, std::string_view supplied) {
  if (vector.size() != dim) {
    return failure(MemoryError::DimMismatch{std::string(region), dim, vector.size(), std::string(supplied)});
  }
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return std::unexpected(MemoryError::invalid(
          format_text("{} embedding for region '{}' has a non-finite component at index {}", label, region, i)));
    }
  }
  // The ANN index's own bound, which a VECTOR column keeps as well: an
  // atom past it would stop the index of every region that shares its
  // table (or its region's sealed index) from building.
  if (auto bounded = tavex::check_finite_values(vector, dim, "vector"); !bounded) {
    return std::unexpected(
        MemoryError::invalid(format_text("{} embedding for region '{}': {}", label, region, bounded.error().message)));
  }
  return {};
}

std::string batch_atom_embedding(std::size_t index, std::size_t count) {
  if (count == 1) return std::string(kAtomEmbedding);
  return format_text("the embedding of atom {} of {} in the batch", index + 1, count);
}

std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<core::RegionPin> revalidate_region(Memory& memory, std::string_view name, const RegionHandle& handle,
                                          const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  std::optional<core::RegionPin> pin;
  {
    SealedSpan span(*memory.database());
    auto connection = open_connection(memory.database());
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto same = check_region_row(memory, *connection, handle, name, false); !same) {
      evict_if_not_found(memory, name, handle.region_id, same.error(), span);
      return std::unexpected(std::move(same.error()));
    }
    pin.emplace(memory.database()->key_stores().pin_region(static_cast<std::uint64_t>(handle.region_id)));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return std::move(*pin);
}

Result<PreparedAtom> prepare_atom(const RegionHandle& handle, std::string_view name, const AtomInput& atom,
                                  const buffer::SharedCancelToken& token) {
  if (auto scores = validate_scores(atom.score, atom.confidence); !scores) return std::unexpected(std::move(scores.error()));
  std::vector<float> embedding;
  if (atom.embedding) {
    embedding = *atom.embedding;
  } else {
    if (buffer::is_cancelled(token)) return interrupted();
    const std::string texts[] = {atom.text};
    auto vectors = handle.embedder->embed_with_cancel(texts, token);
    if (!vectors) return std::unexpected(model_call_failure(std::move(vectors.error()), token));
    if (vectors->empty()) return std::unexpected(MemoryError::invalid("embedder returned no vector"));
    embedding = std::move(vectors->front());
    if (buffer::is_cancelled(token)) return interrupted();
  }
  if (auto valid = validate_embedding(name, handle.dim, embedding, "passage", atom.embedding ? kAtomEmbedding : "");
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return prepare_row(atom, std::move(embedding));
}

PreparedAtom prepare_row(const AtomInput& atom, std::vector<float> embedding) {
  PreparedAtom prepared;
  prepared.embedding = std::move(embedding);
  prepared.payload_text.reserve(128);
  prepared.payload_escaped = write_stored_payload(atom.payload, atom.escape_nul, prepared.payload_text);
  prepared.created_at = Value::timestamp(atom.created_at ? *atom.created_at : now_micros());
  prepared.expires_at = atom.expires_at ? Value::timestamp(*atom.expires_at) : Value::null();
  prepared.immutable = atom.immutable;
  return prepared;
}

std::string atom_insert_statement(const RegionHandle& handle) {
  if (!handle.encrypted()) {
    return format_text(
        "INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, score, confidence, access_count, "
        "immutable, created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $9, $10, "
        "CURRENT_TIMESTAMP, $11)",
        handle.atom_table);
  }
  return format_text(
      "INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, score, confidence, access_count, immutable, "
      "created_at, accessed_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $9, $10, CURRENT_TIMESTAMP, "
      "$11)",
      handle.atom_table);
}

Status insert_plaintext_atom_row(sql::Connection& connection, std::string_view statement, const RegionHandle& handle,
                                 std::int64_t id, const AtomInput& atom, PreparedAtom& prepared) {
  if (auto storable =
          check_plaintext_payload(atom.payload, prepared.payload_text, prepared.payload_escaped, atom.escape_nul);
      !storable) {
    return storable;
  }
  const auto parameters = row_parameters(id, handle, atom, prepared, Value::vector(prepared.embedding),
                                         Value::text(prepared.payload_text), Value::text(atom.text));
  return run_statement(connection, statement, parameters);
}

Status insert_sealed_atom_row(sql::Connection& connection, std::string_view statement, const RegionHandle& handle,
                              std::int64_t id, const AtomInput& atom, PreparedAtom& prepared,
                              std::vector<std::uint8_t> blob, const AtomKeyRef& binding) {
  if (binding.key_gen > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(MemoryError::invalid(
        format_text("{} key generation {} cannot be represented in SQL metadata", "atom", binding.key_gen)));
  }
  const auto parameters = row_parameters(id, handle, atom, prepared, Value::blob(std::move(blob)),
                                         Value::integer(binding.key_slot),
                                         Value::integer(static_cast<std::int64_t>(binding.key_gen)));
  return run_statement(connection, statement, parameters);
}

Status insert_atom_row(Memory& memory, sql::Connection& connection, const RegionHandle& handle, std::int64_t id,
                       const AtomInput& atom, PreparedAtom prepared, PendingAtomKeys& pending) {
  const std::string statement = atom_insert_statement(handle);
  if (!handle.encrypted()) return insert_plaintext_atom_row(connection, statement, handle, id, atom, prepared);
  auto sealed = seal_atom(*handle.region_key, static_cast<std::uint64_t>(id), {atom.kind, prepared.immutable},
                          prepared.embedding, atom.text, prepared.payload_text);
  // The payload's plaintext is no longer needed once sealed.
  platform::secure_wipe(prepared.payload_text.data(), prepared.payload_text.capacity());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto slot = memory.database()->key_stores().allocate_atom_key(static_cast<std::uint64_t>(id), sealed->wrapped_key);
  platform::secure_wipe(sealed->wrapped_key.data(), sealed->wrapped_key.size());
  if (!slot) return std::unexpected(MemoryError::from_storage(std::move(slot.error())));
  const AtomKeyRef binding{static_cast<std::uint64_t>(id), slot->second, slot->first};
  pending.append(binding);
  return insert_sealed_atom_row(connection, statement, handle, id, atom, prepared, std::move(sealed->blob), binding);
}

MemoryError abandon_write(sql::Connection& connection, PendingAtomKeys& pending, MemoryError first) {
  (void)connection.execute("ROLLBACK");
  if (auto erased = pending.tombstone(); !erased) {
    return MemoryError::invalid(format_text("{}; additionally failed to tombstone pending atom keys: {}",
                                            first.message(), erased.error().message()));
  }
  return first;
}

void raise_high_water(const RegionHandle& handle, std::int64_t id) {
  std::int64_t seen = handle.atom_high_water->load();
  while (seen < id && !handle.atom_high_water->compare_exchange_weak(seen, id)) {
  }
}

Status link_sources(sql::Connection& connection, std::int64_t id, std::span<const std::int64_t> sources,
                    const std::optional<sql::json::JsonValue>& evidence, EdgeKind kind) {
  for (std::int64_t source : sources) {
    if (source == id) return failure(MemoryError::LinkCycle{id, id});
    if (auto edge = upsert_edge(connection, id, source, kind, evidence, 1.0f); !edge) return edge;
  }
  return {};
}

Result<std::int64_t> Memory::remember(std::string_view region, const AtomInput& atom,
                                      std::span<const std::int64_t> sources,
                                      const std::optional<sql::json::JsonValue>& evidence, EdgeKind source_kind) {
  std::vector<AtomLink> links;
  for (std::int64_t source : sorted_unique_ids(sources)) links.push_back({source, source_kind});
  return remember_linked(region, atom, links, evidence);
}

Result<std::int64_t> Memory::remember_linked(std::string_view region, const AtomInput& atom,
                                             std::span<const AtomLink> links,
                                             const std::optional<sql::json::JsonValue>& evidence) {
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  auto pin = revalidate_region(*this, name, *handle, token);
  if (!pin) return std::unexpected(std::move(pin.error()));
  auto prepared = prepare_atom(*handle, name, atom, token);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::vector<std::int64_t> targets;
  targets.reserve(links.size());
  for (const AtomLink& link : links) targets.push_back(link.dst);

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
  std::int64_t id = 0;
  Status result;
  {
    std::lock_guard write(database_->memory_write_lock());
    PendingAtomKeys pending(span ? &*span : nullptr, handle->region_id);
    if (auto begun = run_statement(*connection, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
    const sql::RollbackOnFault unwinding(*connection);
    result = [&]() -> Status {
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto same = check_region_row(*this, *connection, *handle, name, false); !same) return same;
      if (auto live = select_live_atoms(*this, *connection, *handle, name, targets); !live) return live;
      auto allocated = allocate_id_range(*connection, kNextAtomId, 1);
      if (!allocated) return std::unexpected(std::move(allocated.error()));
      id = *allocated;
      if (auto inserted = insert_atom_row(*this, *connection, *handle, id, atom, std::move(*prepared), pending);
          !inserted) {
        return inserted;
      }
      for (const AtomLink& link : links) {
        if (link.kind == EdgeKind::Supersedes) {
          mark_chain_change(*database_, handle->region_id, ChainChange::Supersession);
        }
        if (auto linked = link_sources(*connection, id, std::span(&link.dst, 1), evidence, link.kind); !linked) {
          return linked;
        }
      }
      if (buffer::is_cancelled(token)) return interrupted();
      return run_statement(*connection, "COMMIT");
    }();
    if (result) {
      pending.disarm();
      raise_high_water(*handle, id);
      if (sealed) sealed->end();
    } else {
      result = std::unexpected(abandon_write(*connection, pending, std::move(result.error())));
      if (sealed) sealed->failed();
    }
  }
  if (span) span->end();
  if (!result) {
    if (result.error().is<MemoryError::RegionNotFound>()) (void)regions_->take(name, handle->region_id);
    return std::unexpected(std::move(result.error()));
  }
  return id;
}

}  // namespace roz::mem
