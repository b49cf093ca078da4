// Evidence and reflections: what the agent observed while working on an
// atom, and what it concluded about its progress. Each is written as one
// atom linked derived_from the atom it concerns, in one transaction: when
// that atom is not live, nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/goal_task.h"
#include "mem/atom_hit.h"
#include "mem/recall_query.h"

namespace roz::ai {

struct Evidence {
  std::string source;
  std::string content;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct Reflection {
  std::string insight;
  float confidence = 1.0f;
};

// At most k atoms of the region recalled for `query`, with the context's
// kinds, weights, as-of time, payload filter and graph expansion.
GraphResult<std::vector<mem::AtomHit>> recall_relevant(const BeliefGraph& graph, std::string_view query,
                                                       std::uint64_t k, const mem::RecallContext& context);

GraphResult<AtomId> add_evidence(const BeliefGraph& graph, const Evidence& evidence, AtomId supports);
// The confidence becomes both scores of the atom (the engine validates
// them); a non-finite one is written as null in the payload.
GraphResult<AtomId> add_reflection(const BeliefGraph& graph, const Reflection& reflection, AtomId about);

// True when the action atom refines the goal directly and the goal atom is
// immutable; longer paths do not count.
GraphResult<bool> has_provenance(const BeliefGraph& graph, AtomId action, AtomId goal);

// The evidence derived from each task that refines the goal, tasks in
// atom order and each task's evidence in edge-listing order; atoms of
// other kinds derived from a task (audit records, reflections) are left
// out. A missing "source" reads as empty.
GraphResult<std::vector<Evidence>> evidence_for_goal(const BeliefGraph& graph, AtomId goal);

}  // namespace roz::ai
