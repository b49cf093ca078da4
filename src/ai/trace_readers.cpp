#include "ai/trace_readers.h"

#include "ai/graph_records.h"
#include "ai/payload_fields.h"
#include "llm/json_fields.h"

namespace roz::ai {

std::optional<std::string> trace_model_id(const GraphAtom& newest) { return payload_opt_str(newest.payload, "model_id"); }

GraphResult<std::vector<TraceEntry>> trace_entries(const std::vector<GraphAtom>& traces) {
  std::vector<TraceEntry> out;
  bool digests_seen = false;
  for (const GraphAtom& atom : traces) {
    const std::optional<std::string> digest = payload_opt_str(atom.payload, "digest");
    const bool holds = digest ? *digest == trace_digest(atom.text, atom.payload) : !digests_seen;
    if (!holds || !atom.immutable) return std::unexpected(GraphError::trace_tampered(error_id(atom.id)));
    digests_seen = digests_seen || digest.has_value();
    if (const sql::json::JsonValue* response = llm::member(atom.payload, "response")) {
      out.push_back({atom.text, *response});
    }
  }
  return out;
}

GraphResult<std::optional<std::string>> llm_model_id(const BeliefGraph& graph) {
  auto last = graph.fetch_last("llm_trace");
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return std::optional<std::string>();
  return trace_model_id(**last);
}

GraphResult<std::vector<TraceEntry>> load_llm_traces(const BeliefGraph& graph) {
  auto atoms = graph.fetch_kind("llm_trace", std::nullopt, kTraceLimit + 1);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  if (atoms->size() > kTraceLimit) return graph_failure(GraphError::GraphTooLarge{"llm_trace", kTraceLimit});
  return trace_entries(*atoms);
}

}  // namespace roz::ai
