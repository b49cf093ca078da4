// Chain replay: the audit chain re-read and re-hashed, every broken link
// reported as data.
//
// Structural breaches come first (a mutable audit atom, a missing or
// mutable goal or self-model anchor), then hash breaches in chain order.
// The expected predecessor of each check is the stored this_hash of the
// one before, not its recomputed id, so one tampered record yields its own
// breach and no cascade.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/graph_records.h"

namespace roz::ai {

struct ChainReport {
  bool valid = true;
  std::uint64_t total_checks = 0;
  std::vector<ChainBreach> breaches;
};

// The immutable flag of an anchor atom, none when it does not exist.
using AnchorLookup = std::function<GraphResult<std::optional<bool>>(AtomId)>;

// Replays `audit` (oldest first). Each anchor is looked up once; the first
// decoding or lookup error ends the replay.
GraphResult<ChainReport> replay_chain(const std::vector<GraphAtom>& audit, const AnchorLookup& lookup);

}  // namespace roz::ai
