// The self-model: the agent's description of itself, written once as an
// immutable atom and changed only by appending a version that supersedes
// the current head. The versions form a chain whose single head (the one
// no supersedes edge points to) is the current self-model; audit checks
// anchor on it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/belief_graph.h"

namespace roz::ai {

struct SelfModel {
  std::string identity;
  std::optional<AtomId> goal_ref;
};

// Versions read when the chain is verified.
inline constexpr std::uint64_t kSelfModelLimit = 4096;

sql::json::JsonValue self_model_payload(const SelfModel& model);
mem::AtomInput self_model_atom(const SelfModel& model);

// The one version of `versions` (ascending ids) that no supersedes edge
// points to; none without versions; zero or several heads are the
// single-head error.
GraphResult<std::optional<AtomId>> single_head(const std::vector<AtomId>& versions,
                                               const std::set<AtomId>& superseded);

// Write-once: refused when a self-model atom exists. Not atomic with that
// test, so concurrent first writes through separate handles can both land.
GraphResult<AtomId> set_self_model(const BeliefGraph& graph, const SelfModel& model);

// A new version above the head, linked `supersedes` to it and cached as
// the head: refused without a self-model ("no self-model exists to
// supersede") and when the head already has a successor.
GraphResult<AtomId> supersede_self_model(const BeliefGraph& graph, const SelfModel& model);

// The single head among the kSelfModelLimit oldest versions, judged against
// every live supersedes edge of the region; none without versions.
GraphResult<std::optional<AtomId>> verify_self_model_chain(const BeliefGraph& graph);
// The head as the region has it now: the cached one while it is live and
// not superseded, else the verified one, which becomes the cache.
GraphResult<std::optional<AtomId>> self_model_head(const BeliefGraph& graph);

}  // namespace roz::ai
