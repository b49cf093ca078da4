// Idempotency bindings: the rows of `memory_idempotency` that bind a
// (region, kind, key digest) to one atom and the digest of the request that
// bound it, and what every keyed write does with them.
//
// A binding is live while its atom is present and unexpired and, in an
// encrypted region, its atom key is live; otherwise it is stale, without
// any write to the table: expiry is the clock at lookup time, erasure the
// key store. A stale row stays until a keyed write of that key deletes it
// inside its own transaction (or the atom's deletion removes it). The
// read-only pre-check decides replays and conflicts before anything is
// embedded, so a retry after a timeout pays neither the embedder nor a
// write; the write transaction decides again, since another writer may have
// bound the key in between.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem/remember.h"

namespace roz::mem {

struct RememberOutcome {
  std::int64_t id = 0;
  bool inserted = false;
  friend bool operator==(const RememberOutcome&, const RememberOutcome&) = default;
};

// One entry of a keyed batch.
struct KeyedAtom {
  AtomInput atom;
  std::string key;
};

struct Binding {
  std::string request_mac;
  std::int64_t atom_id = 0;
};

struct EntryDigest {
  std::string kind;
  std::string key_mac;
  std::string request_mac;
};

// The live binding of (kind, key_mac) in the caller's transaction, or none;
// with `delete_stale`, a stale row is deleted.
Result<std::optional<Binding>> lookup_binding(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                                              std::string_view kind, std::string_view key_mac, bool delete_stale);

Status insert_binding(sql::Connection& connection, std::int64_t region_id, const EntryDigest& digest,
                      std::int64_t atom_id);

// Empty keys and a key repeated byte for byte (whatever the kinds) are
// refused, in input order.
Status check_batch_keys(std::span<const KeyedAtom> entries);
// The atoms, in input order.
std::vector<AtomInput> split_keyed_entries(std::span<const KeyedAtom> entries);

// What every keyed batch checks first, in this order: the region attached,
// the atoms taken from their keys, the keys checked, the region revalidated
// (the pin held for the batch's life).
struct KeyedBatchStart {
  std::string name;
  RegionHandle handle;
  std::vector<AtomInput> atoms;
  core::RegionPin pin;
};
Result<KeyedBatchStart> start_keyed_batch(Memory& memory, std::string_view region, std::span<const KeyedAtom> entries,
                                          const buffer::SharedCancelToken& token);
// Per entry, its kind and digests with no sources and no evidence.
std::vector<EntryDigest> batch_digests(const RegionHandle& handle, std::span<const KeyedAtom> entries);

// The read-only pre-check: per entry the atom of a live binding with the
// same request, or none; a live binding with another request is
// IdempotencyConflict. Runs its own read-only transaction.
Result<std::vector<std::optional<std::int64_t>>> precheck_bindings(Memory& memory, sql::Connection& connection,
                                                                  const RegionHandle& handle, std::string_view name,
                                                                  std::span<const EntryDigest> digests,
                                                                  const buffer::SharedCancelToken& token);

}  // namespace roz::mem
