// Readers of the recorded llm_trace atoms: the model id of the newest
// trace and the (request hash, response) pairs that a replay client
// answers from.
//
// A trace is read only as it was recorded: its digest (graph_records.h)
// must match, it must be immutable, and once a trace carrying a digest has
// been read, every later one must carry its own; traces recorded before
// digests were kept carry none and are read as they were. Anything else is
// the tampered-trace error, naming the atom.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/belief_graph.h"

namespace roz::ai {

struct TraceEntry {
  std::string request_hash;
  sql::json::JsonValue response;
  friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};

inline constexpr std::uint64_t kTraceLimit = 1'000'000;

// The text under "model_id", none for any other payload.
std::optional<std::string> trace_model_id(const GraphAtom& newest);
// Traces without a "response" member are skipped; order is kept.
GraphResult<std::vector<TraceEntry>> trace_entries(const std::vector<GraphAtom>& traces);

// The model id of the newest trace; none without traces.
GraphResult<std::optional<std::string>> llm_model_id(const BeliefGraph& graph);
// More than kTraceLimit traces is the graph-too-large error.
GraphResult<std::vector<TraceEntry>> load_llm_traces(const BeliefGraph& graph);

}  // namespace roz::ai
