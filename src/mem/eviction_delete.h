// Eviction's deletion: the selected atoms and everything keyed by them,
// through forget's deletion core but without a receipt. In an encrypted
// region pinned atoms are refused before anything changes; then the
// sealed segment is retired, the per-atom keys tombstoned and the rows
// deleted uncancellably, so a failure after the tombstones leaves erased
// keys and surviving rows, never the reverse. A plaintext region deletes
// in one transaction, rolled back on failure.
#pragma once

#include <vector>

#include "mem/engine.h"
#include "mem/sealed_span.h"

namespace roz::mem {

Status delete_evicted_atoms(Memory& memory, SealedSpan& span, sql::Connection& connection, const RegionHandle& handle,
                            const std::vector<std::int64_t>& victims, const buffer::SharedCancelToken& token);

}  // namespace roz::mem
