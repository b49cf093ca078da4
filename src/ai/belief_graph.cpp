#include "ai/belief_graph.h"

#include <chrono>
#include <limits>

#include "ai/payload_escape.h"

namespace roz::ai {

BeliefGraph::BeliefGraph(std::shared_ptr<mem::Memory> memory, std::string region)
    : memory_(std::move(memory)), region_(std::move(region)) {}

GraphResult<AtomId> BeliefGraph::remember(const mem::AtomInput& atom) const {
  auto id = [&] {
    if (!payload_needs_escape(atom.payload)) return memory_->remember(region_, atom, {}, std::nullopt);
    mem::AtomInput stored = atom;
    stored.payload = escape_payload(atom.payload);
    auto written = memory_->remember(region_, stored, {}, std::nullopt);
    mem::wipe_string(stored.text);
    mem::wipe_json(stored.payload);
    return written;
  }();
  if (!id) return std::unexpected(GraphError(std::move(id.error())));
  return static_cast<AtomId>(*id);
}

GraphResult<void> BeliefGraph::link(AtomId src, AtomId dst, mem::EdgeKind kind) const {
  auto done = memory_->link(region_, static_cast<std::int64_t>(src), static_cast<std::int64_t>(dst), kind, 1.0f,
                            std::nullopt);
  if (!done) return std::unexpected(GraphError(std::move(done.error())));
  return {};
}

namespace {

GraphAtom graph_atom(mem::AtomHit& hit) {
  GraphAtom atom;
  atom.id = static_cast<AtomId>(hit.id);
  atom.kind = std::move(hit.kind);
  atom.text = std::move(hit.text);
  atom.payload = std::move(hit.payload);
  unescape_payload(atom.payload);
  atom.immutable = hit.immutable;
  return atom;
}

}  // namespace

GraphResult<std::optional<GraphAtom>> BeliefGraph::fetch_one(AtomId id) const {
  const std::int64_t ids[] = {static_cast<std::int64_t>(id)};
  auto hits = memory_->fetch_by_ids(region_, ids);
  if (!hits) return std::unexpected(GraphError(std::move(hits.error())));
  if (hits->empty() || !hits->front()) return std::optional<GraphAtom>();
  return std::optional<GraphAtom>(graph_atom(*hits->front()));
}

GraphResult<std::optional<GraphAtom>> BeliefGraph::fetch_last(std::string_view kind) const {
  auto hit = memory_->fetch_last(region_, kind);
  if (!hit) return std::unexpected(GraphError(std::move(hit.error())));
  if (!*hit) return std::optional<GraphAtom>();
  return std::optional<GraphAtom>(graph_atom(**hit));
}

GraphResult<std::vector<GraphAtom>> BeliefGraph::fetch_kind(std::string_view kind,
                                                            const std::optional<sql::json::JsonValue>& filter,
                                                            std::uint64_t limit) const {
  mem::FetchRequest request;
  request.kind = std::string(kind);
  request.payload_filter = filter;
  request.limit = limit;
  auto hits = memory_->fetch(region_, request);
  if (!hits) return std::unexpected(GraphError(std::move(hits.error())));
  std::vector<GraphAtom> out;
  out.reserve(hits->size());
  for (mem::AtomHit& hit : *hits) out.push_back(graph_atom(hit));
  return out;
}

GraphResult<void> BeliefGraph::update_payload(AtomId id, const sql::json::JsonValue& payload) const {
  auto done = [&] {
    if (!payload_needs_escape(payload)) return memory_->update_atom_payload(region_, static_cast<std::int64_t>(id), payload);
    sql::json::JsonValue stored = escape_payload(payload);
    auto written = memory_->update_atom_payload(region_, static_cast<std::int64_t>(id), stored);
    mem::wipe_json(stored);
    return written;
  }();
  if (!done) return std::unexpected(GraphError(std::move(done.error())));
  return {};
}

GraphResult<std::vector<mem::Edge>> BeliefGraph::edges(std::optional<AtomId> src, std::optional<AtomId> dst,
                                                       std::optional<mem::EdgeKind> kind) const {
  constexpr AtomId kMaxId = static_cast<AtomId>(std::numeric_limits<std::int64_t>::max());
  std::vector<mem::Edge> out;
  // The engine's ids are signed: a larger id names no atom, so no edge.
  if ((src && *src > kMaxId) || (dst && *dst > kMaxId)) return out;
  const auto engine_id = [](std::optional<AtomId> id) {
    return id ? std::optional<std::int64_t>(static_cast<std::int64_t>(*id)) : std::nullopt;
  };
  std::optional<mem::EdgeCursor> after;
  do {
    auto page = memory_->fetch_edges_page(region_, engine_id(src), engine_id(dst), kind, after, kEdgePageSize);
    if (!page) return std::unexpected(GraphError(std::move(page.error())));
    for (mem::Edge& edge : page->edges) out.push_back(std::move(edge));
    after = page->next;
  } while (after);
  return out;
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
