// Trace eviction: which recorded llm_trace atoms a policy gives up, and
// their deletion. Traces are immutable, so they are erased by id, past
// the immutability that keeps ordinary eviction away from them.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "ai/belief_graph.h"

namespace roz::ai {

// The newest n stay.
struct TraceKeepLastN { std::uint64_t n = 0; };
// Traces recorded more than this long before now go.
struct TraceByAge { std::int64_t older_than_micros = 0; };
// Counting back from the newest, traces stay while their summed cost is
// within the bound; the first one past it and every older one go.
struct TraceByTotalCost { double max_cost_usd = 0.0; };

using TraceEvictionPolicy = std::variant<TraceKeepLastN, TraceByAge, TraceByTotalCost>;

// `traces` in ascending id order; the selected ids, ascending.
std::vector<std::int64_t> select_trace_victims(std::span<const GraphAtom> traces, const TraceEvictionPolicy& policy,
                                               std::int64_t now_micros);

// The number of traces removed; no other kind is ever touched. A cost cap
// that is not finite or is negative is refused (Invalid) before anything is
// read.
GraphResult<std::uint64_t> evict_traces(const BeliefGraph& graph, const TraceEvictionPolicy& policy);

}  // namespace roz::ai
