// Dropping a region: its row, its atoms in every table that may hold them,
// their graph and similarity edges, its similarity policies and its
// idempotency records, and for an encrypted region its region key and
// every atom key. Engine work (no Python).
//
// Runs under the key-lifecycle span and then the erasure lock (the
// engine's write lock), so no other destructive operation interleaves. A
// region held by a running operation, or an encrypted region with an atom
// pinned by an outside callback, is refused before anything changes. For
// an encrypted region every key goes before any row, and the deletions
// that follow can no longer be cancelled; a plaintext region's deletions
// are one transaction. Dropping an absent region succeeds.
#pragma once

#include <string_view>

#include "mem/engine.h"

namespace roz::python {

mem::Status drop_region(mem::Memory& memory, std::string_view name);

}  // namespace roz::python
