#include "ai/belief_graph.h"

#include <chrono>

namespace roz::ai {

BeliefGraph::BeliefGraph(std::shared_ptr<mem::Memory> memory, std::string region)
    : memory_(std::move(memory)), region_(std::move(region)) {}

GraphResult<AtomId> BeliefGraph::remember(const mem::AtomInput& atom) const {
  auto id = memory_->remember(region_, atom, {}, std::nullopt);
  if (!id) return std::unexpected(GraphError(std::move(id.error())));
  return static_cast<AtomId>(*id);
}

GraphResult<void> BeliefGraph::link(AtomId src, AtomId dst, mem::EdgeKind kind) const {
  auto done = memory_->link(region_, static_cast<std::int64_t>(src), static_cast<std::int64_t>(dst), kind, 1.0f,
                            std::nullopt);
  if (!done) return std::unexpected(GraphError(std::move(done.error())));
  return {};
}

mem::AtomInput record_draft(std::string_view kind, std::string_view text, sql::json::JsonValue payload) {
  mem::AtomInput atom;
  atom.kind = std::string(kind);
  atom.text = std::string(text);
  atom.payload = std::move(payload);
  atom.score = 0.0f;
  atom.confidence = 1.0f;
  return atom;
}

std::uint64_t now_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

}  // namespace roz::ai
