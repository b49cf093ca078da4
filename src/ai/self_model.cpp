#include "ai/self_model.h"

#include "llm/json_fields.h"

namespace roz::ai {

sql::json::JsonValue self_model_payload(const SelfModel& model) {
  return llm::make_object({
      {"identity", llm::text(model.identity)},
      {"goal_ref", model.goal_ref ? llm::unsigned_number(*model.goal_ref) : sql::json::JsonValue::null()},
  });
}

mem::AtomInput self_model_atom(const SelfModel& model) {
  mem::AtomInput atom = record_draft("self_model", model.identity, self_model_payload(model));
  atom.immutable = true;
  return atom;
}

GraphResult<std::optional<AtomId>> single_head(const std::vector<AtomId>& versions,
                                               const std::set<AtomId>& superseded) {
  if (versions.empty()) return std::optional<AtomId>();
  std::optional<AtomId> head;
  for (AtomId id : versions) {
    if (superseded.contains(id)) continue;
    if (head) return graph_failure(GraphError::SelfModelChainBroken{});
    head = id;
  }
  if (!head) return graph_failure(GraphError::SelfModelChainBroken{});
  return head;
}

}  // namespace roz::ai
