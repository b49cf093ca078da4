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

GraphResult<AtomId> set_self_model(const BeliefGraph& graph, const SelfModel& model) {
  auto last = graph.fetch_last("self_model");
  if (!last) return std::unexpected(std::move(last.error()));
  if (*last) return graph_failure(GraphError::SelfModelExists{});
  auto id = graph.remember(self_model_atom(model));
  if (!id) return id;
  std::lock_guard lock(graph.self_model_mutex());
  graph.self_model_head_cache() = *id;
  return id;
}

GraphResult<AtomId> supersede_self_model(const BeliefGraph& graph, const SelfModel& model) {
  auto head = self_model_head(graph);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return graph_failure(GraphError::NoSelfModel{});
  auto above = graph.edges(std::nullopt, **head, mem::EdgeKind::Supersedes);
  if (!above) return std::unexpected(std::move(above.error()));
  if (!above->empty()) return graph_failure(GraphError::SelfModelSuperseded{**head});
  auto id = graph.remember(self_model_atom(model));
  if (!id) return id;
  if (auto linked = graph.link(*id, **head, mem::EdgeKind::Supersedes); !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  std::lock_guard lock(graph.self_model_mutex());
  graph.self_model_head_cache() = *id;
  return id;
}

GraphResult<std::optional<AtomId>> verify_self_model_chain(const BeliefGraph& graph) {
  auto atoms = graph.fetch_kind("self_model", std::nullopt, kSelfModelLimit);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  if (atoms->empty()) return std::optional<AtomId>();
  auto supersedes = graph.edges(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes);
  if (!supersedes) return std::unexpected(std::move(supersedes.error()));
  std::set<AtomId> superseded;
  for (const mem::Edge& edge : *supersedes) superseded.insert(static_cast<AtomId>(edge.dst));
  std::vector<AtomId> versions;
  versions.reserve(atoms->size());
  for (const GraphAtom& atom : *atoms) versions.push_back(atom.id);
  return single_head(versions, superseded);
}

GraphResult<std::optional<AtomId>> self_model_head(const BeliefGraph& graph) {
  std::optional<AtomId> cached;
  {
    std::lock_guard lock(graph.self_model_mutex());
    cached = graph.self_model_head_cache();
  }
  // Another handle or run may have superseded the cached head, or a forced
  // purge removed it: it stands only while it is live and nothing
  // supersedes it.
  if (cached) {
    auto above = graph.edges(std::nullopt, *cached, mem::EdgeKind::Supersedes);
    if (!above) return std::unexpected(std::move(above.error()));
    if (above->empty()) {
      auto atom = graph.fetch_one(*cached);
      if (!atom) return std::unexpected(std::move(atom.error()));
      if (*atom) return cached;
    }
  }
  // The chain is read without the lock: it takes several engine reads.
  auto head = verify_self_model_chain(graph);
  if (!head) return head;
  std::lock_guard lock(graph.self_model_mutex());
  graph.self_model_head_cache() = *head;
  return head;
}

}  // namespace roz::ai
