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
#include <string_view>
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

// Replays `audit` (oldest first), the first of them linking to
// `prev_hash`. Each anchor is looked up once; the first decoding or lookup
// error ends the replay.
GraphResult<ChainReport> replay_chain(const std::vector<GraphAtom>& audit, const AnchorLookup& lookup,
                                      std::string_view prev_hash = {});

// Audit atoms replayed at once; one more is the graph-too-large error.
inline constexpr std::uint64_t kAuditLimit = 1'000'000;

// The graph's whole chain, anchors read from the region. A valid chain's
// head is kept, per database and region, as the last verified head.
GraphResult<ChainReport> verify_chain(const BeliefGraph& graph);

// The chain from the last head this database verified for the region: only
// the audit atoms written after it are read, their first linking to it,
// and `total_checks` counts the whole chain. The whole chain is read when
// no head was verified, or the verified one is no longer live as it was (a
// purge, a dropped region). A change to an atom verified before is not
// seen here; verify_chain reads every atom and finds it.
GraphResult<ChainReport> verify_chain_since_last(const BeliefGraph& graph);

}  // namespace roz::ai
