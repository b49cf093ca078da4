// DiscoveryGoal (holding the runtime's DiscoveryGoal record) and
// TraceEvictionPolicy: immutable carriers of the
// parameters of a discovery search and of a trace eviction. Nothing is
// range-tested here; the engine makes of the values what it will.
#pragma once

#include <cstdint>

#include "ai/proposal_operator.h"
#include "ai/trace_eviction.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& discovery_goal_class();
PyClass& trace_eviction_policy_class();
// The policy a TraceEvictionPolicy instance holds; TypeError for any other object.
PyResult<ai::TraceEvictionPolicy> trace_eviction_policy_argument(PyObject* object, const char* name);

}  // namespace roz::python
