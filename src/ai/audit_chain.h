// The audit chain: every co-instantiation check stored as an immutable
// "audit" atom whose payload carries the id of the check before it, so the
// checks of a region form one hash-linked chain.
//
// `record_check` links each check to the region's newest audit atom, read
// as the check is stamped (from the last known head on, only what was
// written since), so checks written through other handles or runs are never
// skipped. The region's audit mutex, which every handle over the database
// shares, serialises the checks of all of them; the anchors (goal and
// self-model) are checked before it is taken. An audit atom stored some
// other way meanwhile (a plain remember of that kind) may still share a
// predecessor.
#pragma once

#include <string>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/co_instantiation_check.h"

namespace roz::ai {

// Version 1, the timestamp and the predecessor's hash, then this_hash.
void stamp_check(CoInstantiationCheck& check, std::string prev_hash, std::uint64_t timestamp_micros);

// The atom of a stamped check: text = action_id, confidence 1.0 for a pass
// and 0.0 otherwise, immutable.
mem::AtomInput audit_atom(const CoInstantiationCheck& check);

// Stamps `check` onto the chain head and writes it, linked derived_from
// `action` and refining its goal, in one transaction: when a link is
// refused nothing is stored and the head stays. The goal and the
// self-model must exist and be immutable.
GraphResult<AtomId> record_check(const BeliefGraph& graph, CoInstantiationCheck check, AtomId action);

// The decoded checks of audit atoms, in the given order.
GraphResult<std::vector<CoInstantiationCheck>> audit_records(const std::vector<GraphAtom>& audit);

}  // namespace roz::ai
