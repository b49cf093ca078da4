// The configured region's atoms and edges as its atom table holds them,
// read straight from the table in one snapshot, without the request's read
// limits (nothing read here is handed back): which of a caller's ids are
// the region's atoms, its atom ids, and the keys of its edges.
//
// An atom belongs to one region for good (ids are never reused), so an
// answer stays true after the snapshot, except that an atom may since have
// been forgotten.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mcp/server/tool.h"
#include "mem/edge_read.h"
#include "mem/stored_value.h"

namespace roz::mcp {

// The ids among `ids` that are atoms of the region, live or not, in the
// order of `ids`.
mem::Result<std::vector<std::int64_t>> region_atoms_among(const ToolContext& context, std::span<const std::int64_t> ids);
mem::Result<std::vector<std::int64_t>> region_atom_ids(const ToolContext& context);
// In listing order (source, destination, kind).
mem::Result<std::vector<mem::EdgeCursor>> region_edge_keys(const ToolContext& context);

}  // namespace roz::mcp
