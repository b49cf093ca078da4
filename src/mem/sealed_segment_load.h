// Loading an encrypted region's persisted sealed segment into a sealed ANN
// cache state, instead of opening and indexing every atom.
//
// Before anything is trusted the loader proves, in order, that the binding
// names a live key slot owned by the segment's id at the bound generation,
// that the chunk table is whole, that the sealed bytes authenticate under
// the unwrapped segment key, that the plaintext parses, that the index was
// built with today's build settings, and, in one scan of the region that
// opens every live atom once (rehydration: the vectors are not stored in
// the segment), that the region's content fingerprint still equals the
// stored one and every live atom is one of the index's points. A segment
// that fails any check is refused with a reason text, never an error: the
// cache retires it and rebuilds. Only cancellation, database and key-store
// failures, the scan's own errors and allocation failures are errors. A
// failed authentication also prints one line to standard error.
//
// Runs on the background worker (sealed_ann_cache.h). Nothing is written here;
// decrypted bytes, vectors and rows are wiped on every path.
#pragma once

#include <string>
#include <variant>

#include "mem/engine.h"
#include "mem/sealed_ann_cache.h"

namespace roz::mem {

struct SealedSegmentMissing {};
struct SealedSegmentRefused {
  std::string reason;
};
// Loaded: a state with its index, kinds, rows, zero-vector ids and
// segment digest; its generation and table are the caller's to set.
using SealedSegmentLoad = std::variant<SealedSegmentMissing, std::shared_ptr<SealedAnnCache>, SealedSegmentRefused>;

// `version` is the atom table version the caller resolved first; the load is refused when the table moved on by its end.
Result<SealedSegmentLoad> load_sealed_segment(core::Database& database, const RegionHandle& handle, sql::Connection& connection,
                                              const AtomTableVersion& version, const buffer::SharedCancelToken& token);

}  // namespace roz::mem
