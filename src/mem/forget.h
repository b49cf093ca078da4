// Forgetting atoms, and the receipt that says how they were removed.
//
// A plaintext region deletes the rows and everything keyed by them in one
// transaction (a logical delete). An encrypted region destroys each atom's
// key first: the region's persisted sealed segment is retired, every key
// slot is tombstoned, synced and read back, and only then are the rows
// deleted, in a batch no cancellation interrupts. So the ciphertext is
// unreadable before any row goes; a failure after the keys went leaves
// the rows in place, and the later forget of the same ids that removes
// them lists those keys in its receipt, so the caller still receives the
// proof of their erasure.
//
// Cancellation is honoured up to the last point before the first change.
// The deleting step holds the writer turn, the span (key_lifecycle_lock)
// and then the memory write lock; neither lock is re-entrant, so `forget`
// releases the span of its immutable pre-check before the deletion takes
// both afresh.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mem/atom_delete.h"
#include "mem/engine.h"
#include "mem/sealed_span.h"
#include "mem/stored_value.h"

namespace roz::mem {

inline constexpr std::string_view kErasureAlgorithm = "AES-256-KW(RFC3394)";
inline constexpr std::uint32_t kWrappedKeySize = 40;
inline constexpr std::string_view kErasureScopeCaveat =
    "Cryptographic erasure destroys the per-atom AES-256 key (AES-KW / RFC 3394 wrapped); the sealed ciphertext "
    "becomes computationally unrecoverable (NIST SP 800-88 cryptographic erase). This is logical-copy destruction, "
    "not physical-media destruction: storage wear-leveling may retain stale physical copies, and any external "
    "backup, replica, or escrowed key is out of scope. Plaintext regions are logically deleted only, not "
    "cryptographically erased.";
// The closure of a cascading forget counts roots and dependents.
inline constexpr std::uint64_t kDependentForgetLimit = 10000;

// One atom's key slot proven destroyed (live to tombstone).
struct SlotErasure {
  std::uint32_t slot = 0;
  std::int64_t atom_id = 0;
  std::uint64_t old_gen = 0;
  std::uint64_t new_gen = 0;
  friend bool operator==(const SlotErasure&, const SlotErasure&) = default;
};

struct ErasureReceipt {
  bool cryptographic_erasure = false;
  std::uint64_t rows_deleted = 0;
  std::uint64_t erased_count = 0;
  std::vector<std::int64_t> immutable_skipped;  // ascending, once each
  // Constants, so that the receipt of a forget that happened is made
  // without an allocation that could report it failed.
  std::string_view algorithm;
  bool readback_confirmed = false;
  std::string_view scope_caveat;
  std::vector<SlotErasure> slots_erased;
  std::uint32_t wrapped_key_size = 0;
  bool fsync = false;
};

// The receipt's fields follow from these three facts.
ErasureReceipt make_erasure_receipt(bool encrypted, std::uint64_t rows_deleted, std::vector<SlotErasure> slots,
                                    std::vector<std::int64_t> immutable_skipped);

struct ForgottenAtoms {
  std::uint64_t rows_deleted = 0;
  std::vector<SlotErasure> slots_erased;  // empty for plaintext regions
};

// The deletion core: deletes unconditionally (immutability is the caller's
// business); the region's sealed cache loses the atoms and stays.
Result<ForgottenAtoms> forget_atoms(Memory& memory, std::string_view name, const RegionHandle& handle,
                                    std::span<const std::int64_t> ids, const buffer::SharedCancelToken& token);

// The sealed path of the core, from the pin check on: retire the segment,
// erase the keys, delete the rows (uncancellable). The keys are gone
// before any row disappears.
struct SealedDeletion {
  std::int64_t region_id = 0;
  std::string_view atom_table;
  std::span<const AtomKeyRef> refs;
  std::string_view ids;
  AtomDeleteScope scope;
};
Result<ForgottenAtoms> erase_sealed_atoms(core::Database& database, sql::Connection& connection,
                                          const SealedDeletion& deletion, const buffer::SharedCancelToken& token,
                                          SealedSpan& span);

// The key bindings of the listed atoms of the region, in row order; the
// first bad row fails the read.
Result<std::vector<AtomKeyRef>> read_atom_key_refs(sql::Connection& connection, std::int64_t region_id,
                                                   std::string_view atom_table, std::string_view id_list);
// Tombstones the keys of the region's atoms (one batch) and reports each
// erasure in order, the keys an earlier call erased without deleting their
// rows included.
Result<std::vector<SlotErasure>> erase_atom_keys(SealedSpan& span, std::span<const AtomKeyRef> refs,
                                                 std::int64_t region_id);
// The immutable atoms among `rows` (first column, INTEGER), polling the
// token before each row.
Result<std::set<std::int64_t>> collect_immutable_ids(const std::vector<sql::Row>& rows,
                                                     const buffer::SharedCancelToken& token);
// Takes the region's immutable atoms out of `working` (keeping the order
// of the rest) and returns them ascending.
Result<std::vector<std::int64_t>> skip_immutable_ids(sql::Connection& connection, std::int64_t region_id,
                                                     std::string_view atom_table, std::vector<std::int64_t>& working,
                                                     std::string_view separator,
                                                     const buffer::SharedCancelToken& token);
// The immutable atoms of the region among `ids`, ascending.
Result<std::vector<std::int64_t>> find_immutable_ids(sql::Connection& connection, const RegionHandle& handle,
                                                     std::span<const std::int64_t> ids);

// The roots that are atoms of the region and every atom of the region
// derived from them over derived_from edges, transitively, ascending; none
// when no root exists in the region. Refuses a root of another region, a
// closure over kDependentForgetLimit and, unless forced, an immutable atom.
struct DependentClosure {
  std::vector<std::int64_t> ids;
  std::string id_list;  // joined with ","
};
struct ClosureRequest {
  Memory& memory;
  const RegionHandle& handle;
  std::string_view name;
  std::span<const std::int64_t> roots;
  const buffer::SharedCancelToken& token;
  bool force = false;
};
Result<std::optional<DependentClosure>> collect_dependent_closure(const ClosureRequest& request,
                                                                  sql::Connection& connection);

}  // namespace roz::mem
