// The supersession window: the newest live atoms of one kind in a region,
// and which of them a live `supersedes` edge points to, read in one
// snapshot. A chain of versions judged on it (one head: the version
// nothing supersedes) is judged on one committed state, so a version and
// its edge committed together by another thread while the window is read
// are seen together or not at all.
//
// Liveness is the fetches' and the edge listings' (fetch.h, edge_read.h):
// unexpired, and in an encrypted region with its key; an edge counts when
// both its ends are live.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "mem/engine.h"

namespace roz::mem {

struct SupersessionWindow {
  // Ascending ids, at most the limit asked for.
  std::vector<std::int64_t> atoms;
  // Those of `atoms` that a live supersedes edge points to.
  std::set<std::int64_t> superseded;
};

Result<SupersessionWindow> read_supersession_window(Memory& memory, std::string_view region, std::string_view kind,
                                                    std::uint64_t limit);

}  // namespace roz::mem
