#include "ai/trace_readers.h"

#include "ai/payload_fields.h"
#include "llm/json_fields.h"

namespace roz::ai {

std::optional<std::string> trace_model_id(const GraphAtom& newest) { return payload_opt_str(newest.payload, "model_id"); }

std::vector<TraceEntry> trace_entries(const std::vector<GraphAtom>& traces) {
  std::vector<TraceEntry> out;
  for (const GraphAtom& atom : traces) {
    if (const sql::json::JsonValue* response = llm::member(atom.payload, "response")) {
      out.push_back({atom.text, *response});
    }
  }
  return out;
}

}  // namespace roz::ai
