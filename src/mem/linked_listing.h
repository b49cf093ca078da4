// The linked listing: the atoms a fetch request lists and the live edges
// of the given kinds that leave (or reach) them, read in one snapshot. What is
// judged on it (a chain of versions, a task's dependencies against their
// statuses) is judged on one committed state: an atom, its payload and its
// edges written by another thread or process while it is read are seen
// together or not at all.
//
// Liveness is the fetches' and the edge listings' (fetch.h, edge_read.h):
// unexpired, and in an encrypted region with its key; an edge counts when
// both its ends are live.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mem/atom_hit.h"
#include "mem/edge.h"
#include "mem/engine.h"

namespace roz::mem {

// Which end of the edges the listed atoms are; with Either, an edge
// between two listed atoms is listed once.
enum class ListedEnd { Source, Destination, Either };

struct LinkedEdge {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::DerivedFrom;
};

struct LinkedListing {
  // As the request lists them: ascending ids, at most its limit.
  std::vector<AtomHit> atoms;
  // The matching edges, in listing order per batch of listed atoms and
  // kind.
  std::vector<LinkedEdge> edges;
};

Result<LinkedListing> read_linked_listing(Memory& memory, std::string_view region, const FetchRequest& request,
                                          std::span<const EdgeKind> edge_kinds, ListedEnd end);

}  // namespace roz::mem
