// Dropping a region: its row, its atoms in every table that may hold them,
// their graph and similarity edges, its similarity policies and its
// idempotency records, and for an encrypted region its region key and
// every atom key.
//
// Runs under the key-lifecycle span and then the erasure lock (the
// engine's write lock), so no other destructive operation interleaves. A
// region held by a running operation, or an encrypted region with an atom
// pinned by an outside callback, is refused before anything changes. For
// an encrypted region every key goes before any row, and the deletions
// that follow can no longer be cancelled; a plaintext region's deletions
// are one transaction. Dropping an absent region succeeds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mem/engine.h"

namespace roz::mem {

Status drop_region(Memory& memory, std::string_view name);

// The atom tables a region's atoms may be in: its current shape's table
// and, while a re-embed mark names another shape, that shape's table.
Result<std::vector<std::string>> region_atom_tables(sql::Connection& connection, const RegionRow& row);

}  // namespace roz::mem
