// Remember batch: storing a list of atoms of one region in one transaction.
//
// Unlike the single remember, every score is checked and every missing
// vector computed (in one embedder call) before anything is written; the
// ids are one consecutive range, the i-th atom getting first + i; an
// encrypted batch is sealed first and its keys then allocated and synced
// in one pass over the atom key store. There are no edges, and the engine's
// write lock is not taken. One bad atom fails the batch and nothing of it
// stays: the rollback returns the id range, the pending keys are
// tombstoned.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mem/remember.h"

namespace roz::mem {

// One checked vector per atom, in input order.
Result<std::vector<std::vector<float>>> embed_batch(std::string_view name, const RegionHandle& handle,
                                                    std::span<const AtomInput> atoms,
                                                    const buffer::SharedCancelToken& token);
// Inside the caller's transaction; the ids in input order.
Result<std::vector<std::int64_t>> insert_atom_batch(Memory& memory, sql::Connection& connection,
                                                    const RegionHandle& handle,
                                                    std::vector<std::vector<float>> vectors,
                                                    std::span<const AtomInput> atoms, PendingAtomKeys& pending,
                                                    const buffer::SharedCancelToken& token);

}  // namespace roz::mem
