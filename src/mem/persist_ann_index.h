// Persisting a region's ANN index, so that a later cold open loads it
// instead of rebuilding it from every atom.
//
// A plaintext region's index is the SQL engine's persisted segment of the
// atom table's `embedding` column. An encrypted region's index is built
// from its opened atoms and stored as a sealed segment: the plaintext of
// `sealed_segment_inner.h` sealed under a fresh random key, bound to an id
// drawn from the atom id sequence, cut into 1 MiB chunks of the hidden
// table "__annseg_r{region}__{atom table}" (chunk 0 holds the u32 count),
// with the key wrapped under the region key in the atom key store slot of
// that id, and the three binding rows of memory_meta written last. The
// previous segment is retired first; a failure after the key was allocated
// tombstones the key, drops the table and deletes the binding, so nothing
// half-written is ever read. The whole sealed path runs inside one
// operation span; plaintext and key material are wiped before release.
#pragma once

#include <string_view>

#include "mem/engine.h"
#include "sql/connection/connection.h"

namespace roz::mem {

// segment_b3, content_fingerprint, n, chunk_count, dim, metric_tag.
using SealedSegmentManifest = sql::AnnPersistReport;

Result<SealedSegmentManifest> persist_ann_index(Memory& memory, std::string_view region);

// The three binding rows, in one transaction of their own.
Status write_annseg_binding(sql::Connection& connection, std::int64_t region, std::uint32_t slot,
                            std::uint64_t generation, std::uint64_t sealed_ann_id);

}  // namespace roz::mem
