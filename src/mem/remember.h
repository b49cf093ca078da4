// Remember: storing one atom in a region, in one SQL transaction that
// reserves its id, writes its row and its edges to atoms already there.
//
// The embedder runs first, with no lock held and the region pinned. An
// encrypted region's atom is sealed under a fresh per-atom key whose
// wrapped form goes to an atom key store slot outside the transaction; the
// slot waits in `PendingAtomKeys` until COMMIT and is tombstoned when the
// transaction fails, so a failed remember leaves neither a row nor a
// usable key, and consumes no atom id. A `supersedes` edge among the
// links marks a chain change of the region (chain_change.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mem/engine.h"
#include "mem/sealed_span.h"

namespace roz::mem {

struct AtomInput {
  std::string kind;
  std::string text;
  std::optional<std::vector<float>> embedding;
  sql::json::JsonValue payload;
  float score = 0.0f;
  float confidence = 1.0f;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
  // A payload holding U+0000 is stored escaped (payload_escape.h) instead
  // of being refused by a plaintext region.
  bool escape_nul = false;
};

struct PreparedAtom {
  std::vector<float> embedding;
  std::string payload_text;  // the stored form's compact text
  bool payload_escaped = false;
  sql::Value created_at;
  sql::Value expires_at;
  bool immutable = false;
};

// Key slots allocated inside the current write transaction for atoms of
// `region_id`; tombstoned when released while still armed, as the keys of
// that region alone, so that a write that fails moves no other region's
// sealed-change count.
class PendingAtomKeys {
 public:
  PendingAtomKeys(SealedSpan* span, std::int64_t region_id) : span_(span), region_id_(region_id) {}
  ~PendingAtomKeys();
  PendingAtomKeys(const PendingAtomKeys&) = delete;
  PendingAtomKeys& operator=(const PendingAtomKeys&) = delete;

  void append(const AtomKeyRef& binding);
  void disarm() { armed_ = false; }
  bool empty() const { return entries_.empty(); }
  // Tombstones every entry, then disarms.
  std::expected<void, io::StorageError> tombstone();

 private:
  SealedSpan* span_;
  std::int64_t region_id_;
  bool armed_ = true;
  std::vector<core::AtomBinding> entries_;
};

// The row values of an atom whose vector is known: the payload's canonical
// text, the creation time (now when the atom has none) and the expiry.
PreparedAtom prepare_row(const AtomInput& atom, std::vector<float> embedding);
// The INSERT of the handle's atom table, plaintext or sealed.
std::string atom_insert_statement(const RegionHandle& handle);
Status insert_plaintext_atom_row(sql::Connection& connection, std::string_view statement, const RegionHandle& handle,
                                 std::int64_t id, const AtomInput& atom, PreparedAtom& prepared);
Status insert_sealed_atom_row(sql::Connection& connection, std::string_view statement, const RegionHandle& handle,
                              std::int64_t id, const AtomInput& atom, PreparedAtom& prepared,
                              std::vector<std::uint8_t> blob, const AtomKeyRef& binding);
// After a failure inside a write transaction: "ROLLBACK" (its own failure
// dropped), then the pending keys are tombstoned; a failed tombstoning is
// added to the first error.
MemoryError abandon_write(sql::Connection& connection, PendingAtomKeys& pending, MemoryError first);
// Raises the shared high-water cell to `id`; it never goes down.
void raise_high_water(const RegionHandle& handle, std::int64_t id);

Status validate_scores(float score, float confidence);
// Refuses a payload a plaintext row cannot store, one holding U+0000 in a
// string or key (Invalid, naming where), unless its writer asked for the
// escape and it is stored escaped; `stored` is the compact text of its
// stored form. Sealed payloads hold any text.
Status check_plaintext_payload(const sql::json::JsonValue& payload, std::string_view stored, bool escaped,
                               bool escape_nul);
// How a wrong-length embedding that an atom brought is named; in a batch,
// "the embedding of atom 2 of 5 in the batch" (counting from 1; a batch of
// one is named as one atom).
inline constexpr std::string_view kAtomEmbedding = "the atom's embedding";
std::string batch_atom_embedding(std::size_t index, std::size_t count);
// DimMismatch, a non-finite component, or one past the ANN index's
// magnitude bound for the dimension, named with `label`. `supplied`
// names a vector the caller gave or one read back ("the atom's embedding"),
// which a wrong length then blames; empty for an embedder's output.
Status validate_embedding(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                          std::string_view label, std::string_view supplied = {});
std::vector<std::int64_t> sorted_unique_ids(std::span<const std::int64_t> ids);
// A tripped token, or the region gone or changed: refused; else the
// region stays pinned while the pin lives.
Result<core::RegionPin> revalidate_region(Memory& memory, std::string_view name, const RegionHandle& handle,
                                          const buffer::SharedCancelToken& token);
Result<PreparedAtom> prepare_atom(const RegionHandle& handle, std::string_view name, const AtomInput& atom,
                                  const buffer::SharedCancelToken& token);
Status insert_atom_row(Memory& memory, sql::Connection& connection, const RegionHandle& handle, std::int64_t id,
                       const AtomInput& atom, PreparedAtom prepared, PendingAtomKeys& pending);
Status link_sources(sql::Connection& connection, std::int64_t id, std::span<const std::int64_t> sources,
                    const std::optional<sql::json::JsonValue>& evidence, EdgeKind kind = EdgeKind::DerivedFrom);

}  // namespace roz::mem
