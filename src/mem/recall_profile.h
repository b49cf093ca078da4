// The recall profile: what the memory holds about a query and how those
// atoms are connected. An ordinary recall, then the region-local edges
// whose both ends are recalled atoms (any kind, listing order), at most
// `edge_limit` of them, with a flag when more joined them. The kept edges'
// evidence is charged to the result read limit after the recall charged
// its hits; a refusal wipes every evidence and returns no partial profile.
#pragma once

#include <cstdint>
#include <vector>

#include "mem/atom_hit.h"
#include "mem/edge.h"

namespace roz::mem {

struct RecallProfile {
  std::vector<AtomHit> atoms;  // in recall order
  std::vector<Edge> edges;     // in listing order
  bool edges_truncated = false;
};

}  // namespace roz::mem
