// The audit chain: every co-instantiation check stored as an immutable
// "audit" atom whose payload carries the id of the check before it, so the
// checks of a region form one hash-linked chain.
//
// `record_check` serialises its writers through the handle's audit mutex
// and the cached chain head; the anchors (goal and self-model) are checked
// before the mutex is taken. The head cache moves only after the atom and
// both of its edges are written. Separate handles over one region keep
// separate heads, so their concurrent checks may share a predecessor.
#pragma once

#include <string>

#include "ai/belief_graph.h"
#include "ai/co_instantiation_check.h"

namespace roz::ai {

// Version 1, the timestamp and the predecessor's hash, then this_hash.
void stamp_check(CoInstantiationCheck& check, std::string prev_hash, std::uint64_t timestamp_micros);

// The atom of a stamped check: text = action_id, confidence 1.0 for a pass
// and 0.0 otherwise, immutable.
mem::AtomInput audit_atom(const CoInstantiationCheck& check);

}  // namespace roz::ai
