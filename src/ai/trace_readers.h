// Readers of the recorded llm_trace atoms: the model id of the newest
// trace and the (request hash, response) pairs that a replay client
// answers from.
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
std::vector<TraceEntry> trace_entries(const std::vector<GraphAtom>& traces);

}  // namespace roz::ai
