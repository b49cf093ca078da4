// Live atoms of a region and one hop through the edge graph.
//
// An atom is live while its row has not expired and, in an encrypted
// region, its per-atom key is still usable. Writes that name existing atoms
// (links, derived-from sources) prove them live first; the graph walks of
// recall and of the link cycle check pass only through live atoms of the
// region, within a work budget counted across hops.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mem/edge.h"
#include "mem/engine.h"

namespace roz::mem {

// AtomNotLive for the first id, in the given order, that is not live.
Status select_live_atoms(Memory& memory, sql::Connection& connection, const RegionHandle& handle,
                         std::string_view name, std::span<const std::int64_t> ids);

struct GraphBudget {
  std::uint64_t edges_inspected = 0;
  std::uint64_t edge_limit = 0;
  std::uint64_t atoms_reached = 0;
  std::uint64_t atom_limit = 0;
};

// The atoms reached over one outgoing edge (of a kind in `kinds`; empty
// means every kind) from the live atoms of `frontier`: live, not visited,
// each once. The caller adds them to `visited`.
Result<std::vector<std::int64_t>> expand_graph_hop(Memory& memory, sql::Connection& connection,
                                                   const RegionHandle& handle, std::span<const std::int64_t> frontier,
                                                   const std::unordered_set<std::int64_t>& visited,
                                                   std::span<const EdgeKind> kinds, GraphBudget& budget,
                                                   const buffer::SharedCancelToken& token);

}  // namespace roz::mem
