#include "ai/evidence.h"

#include "llm/float_text.h"
#include "llm/json_fields.h"

namespace roz::ai {

namespace {

GraphResult<AtomId> remember_derived(const BeliefGraph& graph, const mem::AtomInput& atom, AtomId from) {
  const mem::AtomLink derived[] = {{static_cast<std::int64_t>(from), mem::EdgeKind::DerivedFrom}};
  return graph.remember_linked(atom, derived);
}

}  // namespace

GraphResult<std::vector<mem::AtomHit>> recall_relevant(const BeliefGraph& graph, std::string_view query,
                                                       std::uint64_t k, const mem::RecallContext& context) {
  mem::RecallQuery request;
  request.text = std::string(query);
  request.k = k;
  auto hits = graph.memory().recall(graph.region(), std::move(request).apply_context(context));
  if (!hits) return std::unexpected(GraphError(std::move(hits.error())));
  return std::move(*hits);
}

GraphResult<AtomId> add_evidence(const BeliefGraph& graph, const Evidence& evidence, AtomId supports) {
  return remember_derived(
      graph,
      record_draft("evidence", evidence.content,
                   llm::make_object({{"source", llm::text(evidence.source)}, {"content", llm::text(evidence.content)}})),
      supports);
}

GraphResult<AtomId> add_reflection(const BeliefGraph& graph, const Reflection& reflection, AtomId about) {
  mem::AtomInput atom = record_draft(
      "reflection", reflection.insight,
      llm::make_object(
          {{"insight", llm::text(reflection.insight)}, {"confidence", llm::float_json(reflection.confidence)}}));
  atom.score = reflection.confidence;
  atom.confidence = reflection.confidence;
  return remember_derived(graph, atom, about);
}

GraphResult<bool> has_provenance(const BeliefGraph& graph, AtomId action, AtomId goal) {
  auto refines = graph.edges(action, goal, mem::EdgeKind::Refines);
  if (!refines) return std::unexpected(std::move(refines.error()));
  if (refines->empty()) return false;
  auto atom = graph.fetch_one(goal);
  if (!atom) return std::unexpected(std::move(atom.error()));
  return *atom && (*atom)->immutable;
}

GraphResult<std::vector<Evidence>> evidence_for_goal(const BeliefGraph& graph, AtomId goal) {
  auto own = goal_tasks(graph, goal);
  if (!own) return std::unexpected(std::move(own.error()));
  // Task by task, and each task's evidence in id order.
  std::vector<AtomId> sources;
  for (const auto& [task, _] : *own) {
    auto derived = graph.edges(std::nullopt, task, mem::EdgeKind::DerivedFrom);
    if (!derived) return std::unexpected(std::move(derived.error()));
    for (const mem::Edge& edge : *derived) sources.push_back(static_cast<AtomId>(edge.src));
  }
  auto atoms = graph.fetch_ids(sources);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  std::vector<Evidence> out;
  for (const GraphAtom& atom : *atoms) {
    if (atom.kind != "evidence") continue;
    const sql::json::JsonValue* source = llm::member(atom.payload, "source");
    out.push_back(Evidence{source && source->is_string() ? std::string(source->as_string()) : std::string(), atom.text});
  }
  return out;
}

}  // namespace roz::ai
