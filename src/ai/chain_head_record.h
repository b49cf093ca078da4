// The recorded head of a region's audit chain: the newest check a valid
// chain check reached, kept in the database's audit log (core/chain_heads.h)
// so that a later check notices when the chain no longer reaches it, in
// this process or any later one.
//
// The records are read from the log once per open database and kept beside
// it; a valid check that reached a newer head records it there and in the
// log. A log that cannot be read or written leaves the chain judged as if
// nothing were recorded: a chain check does not fail for the log's sake (the
// log's own verification reports its damage).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/graph_records.h"

namespace roz::ai {

// The breaches of a chain whose recorded head is gone or edited: none when
// the head is still there, as recorded, or nothing was recorded.
GraphResult<std::vector<ChainBreach>> recorded_head_breaches(const BeliefGraph& graph);

// Records `head` of a valid chain of `checks` checks when it is newer than
// the recorded one.
void record_verified_head(const BeliefGraph& graph, const ChainHead& head, std::uint64_t checks);

}  // namespace roz::ai
