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
// Each version carries a digest of its identity, its goal and the digest
// of the version it supersedes (`prev_hash`, `this_hash`), so an edit of a
// version, or a version cut out below one that names it, is told.
//
// The chain is judged on its newest kSelfModelWindow versions and the
// supersedes edges that touch them, so finding the head costs the same on
// a chain of any length. Versions and edges are read in one snapshot: a
// version another thread commits with its edge meanwhile is seen with it
// or not at all, so a chain sound in every committed state is never judged
// broken, whoever writes beside the reader. Judged: one head, the newest
// version; from it back through the window, each version superseding the
// next older one and nothing else, no version superseding itself, each
// immutable, its text its identity and its digest its own; the oldest in
// the window superseding nothing or an older live version. Versions
// written before digests were kept carry none, and a chain of them alone
// is judged without; a version that drops its digest above one that has
// it is damage. Damage further back (below the window) is not seen.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/belief_graph.h"

namespace roz::ai {

struct SelfModel {
  std::string identity;
  std::optional<AtomId> goal_ref;
};

// Versions read, newest first, when the chain is verified.
inline constexpr std::uint64_t kSelfModelWindow = 64;

// The digest of a version: BLAKE3 of "kestrix-self-model-v1", the
// identity (u64 length and bytes), the goal (one byte 0 or 1, then the id
// as u64 when set) and the digest it supersedes (u64 length and bytes), in
// lower-case hex.
std::string self_model_digest(const SelfModel& model, std::string_view prev_hash);
// The identity and the goal, and with `prev_hash` the two digests (without
// it, a version as builds before digests wrote it).
sql::json::JsonValue self_model_payload(const SelfModel& model,
                                        std::optional<std::string_view> prev_hash = std::nullopt);
mem::AtomInput self_model_atom(const SelfModel& model, std::optional<std::string_view> prev_hash = std::nullopt);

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

// The single head among the newest kSelfModelWindow versions, the window
// judged as above; none without versions.
GraphResult<std::optional<AtomId>> verify_self_model_chain(const BeliefGraph& graph);
// The head as the region has it now: the cached one while no memory write
// since it was found could have changed the chain (mem/chain_change.h)
// and it is still the newest version, else the verified one, which
// becomes the cache (a broken chain empties it).
GraphResult<std::optional<AtomId>> self_model_head(const BeliefGraph& graph);

}  // namespace roz::ai
