// The self-model: the agent's description of itself, written once as an
// immutable atom and changed only by appending a version that supersedes
// the current head. The versions form a chain whose single head (the one
// no supersedes edge points to) is the current self-model; audit checks
// anchor on it.
//
// Every write of a version holds the database's writer from the moment the
// head is read until the version is stored, and stores the version with
// its supersedes edge in one transaction. So whatever the threads, handles
// and runs that write, each version builds on the head it found, the chain
// never forks, and a failed or interrupted write leaves nothing behind.
//
// The chain is judged on its newest kSelfModelWindow versions and the
// supersedes edges into them, so finding the head costs the same on a
// chain of any length. Versions and edges are read in one snapshot: a
// version another thread commits with its edge meanwhile is seen with it
// or not at all, so a chain sound in every committed state is never
// judged broken, whoever writes beside the reader. Damage further back (a version deleted, an edge
// removed or a stray head more than a window below the newest version) is
// not seen.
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

// Versions read, newest first, when the chain is verified.
inline constexpr std::uint64_t kSelfModelWindow = 64;

sql::json::JsonValue self_model_payload(const SelfModel& model);
mem::AtomInput self_model_atom(const SelfModel& model);

// The one version of `versions` (ascending ids) that no supersedes edge
// points to; none without versions; zero or several heads are the
// single-head error.
GraphResult<std::optional<AtomId>> single_head(const std::vector<AtomId>& versions,
                                               const std::set<AtomId>& superseded);

// Every version's goal_ref, when set, must name a live goal atom (the
// errors of `BeliefGraph::require_kind` otherwise).
//
// Write-once: refused when a self-model atom exists.
GraphResult<AtomId> set_self_model(const BeliefGraph& graph, const SelfModel& model);

// A new version above the region's current head, linked `supersedes` to it
// and cached as the head: refused without a self-model ("no self-model
// exists to supersede").
GraphResult<AtomId> supersede_self_model(const BeliefGraph& graph, const SelfModel& model);

// A new version: the first one when the region has none, else one above
// the current head.
GraphResult<AtomId> append_self_model(const BeliefGraph& graph, const SelfModel& model);

// The current head, or the first version when the region has none.
GraphResult<AtomId> self_model_head_or_first(const BeliefGraph& graph, const SelfModel& first);

// The single head among the newest kSelfModelWindow versions, judged
// against the live supersedes edges into them; none without versions.
GraphResult<std::optional<AtomId>> verify_self_model_chain(const BeliefGraph& graph);
// The head as the region has it now: the cached one while no memory write
// since it was found could have changed the chain (mem/chain_change.h)
// and it is still the newest version, else the verified one, which
// becomes the cache (a broken chain empties it).
GraphResult<std::optional<AtomId>> self_model_head(const BeliefGraph& graph);

}  // namespace roz::ai
