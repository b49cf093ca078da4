#include "ai/evidence.h"

#include "llm/float_text.h"
#include "llm/json_fields.h"

namespace roz::ai {

namespace {

GraphResult<AtomId> remember_derived(const BeliefGraph& graph, const mem::AtomInput& atom, AtomId from) {
  auto id = graph.remember(atom);
  if (!id) return id;
  if (auto linked = graph.link(*id, from, mem::EdgeKind::DerivedFrom); !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  return id;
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

}  // namespace roz::ai
