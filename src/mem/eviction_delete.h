// Eviction's deletion: the selected atoms and everything keyed by them.
// In an encrypted region the order is fixed: refuse pinned atoms (nothing
// touched), retire the sealed ANN segment, tombstone the per-atom keys,
// then delete the rows in one uncancellable transaction; a failure after
// the tombstones leaves erased keys and surviving rows, never the reverse.
// A plaintext region deletes in one transaction, rolled back on failure.
// Past the pin check the deletion no longer honours the cancel token.
#pragma once

#include <vector>

#include "mem/engine.h"
#include "mem/sealed_span.h"

namespace roz::mem {

Status delete_evicted_atoms(Memory& memory, SealedSpan& span, sql::Connection& connection, const RegionHandle& handle,
                            const std::vector<std::int64_t>& victims, const buffer::SharedCancelToken& token);

}  // namespace roz::mem
