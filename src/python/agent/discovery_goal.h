// DiscoveryGoal (holding the runtime's DiscoveryGoal record) and
// TraceEvictionPolicy: immutable carriers of the
// parameters of a discovery search and of a trace eviction. Nothing is
// range-tested here; the engine makes of the values what it will.
#pragma once

#include <cstdint>

#include "ai/proposal_operator.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct TraceEvictionPolicyValue {
  enum class Variant : std::uint8_t { KeepLastN, ByAge, ByTotalCost };
  Variant variant = Variant::KeepLastN;
  std::uint64_t n = 0;
  std::int64_t older_than_micros = 0;
  double max_cost_usd = 0.0;
};

PyClass& discovery_goal_class();
PyClass& trace_eviction_policy_class();

}  // namespace roz::python
