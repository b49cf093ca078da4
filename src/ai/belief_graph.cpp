#include "ai/belief_graph.h"

#include <chrono>
#include <limits>

#include "mem/region_cache.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::ai {

namespace {

constexpr std::string_view kHeadsKey = "kestrix-ai:graph-heads:v1:";

std::shared_ptr<GraphHeads> region_heads(mem::Memory& memory, std::string_view region) {
  const std::string key = std::string(kHeadsKey) + mem::normalize_region_name(region);
  return memory.database()->shared_state().get_or_create<GraphHeads>(key,
                                                                     [] { return std::make_shared<GraphHeads>(); });
}

}  // namespace

BeliefGraph::BeliefGraph(std::shared_ptr<mem::Memory> memory, std::string region)
    : memory_(std::move(memory)), region_(std::move(region)), heads_(region_heads(*memory_, region_)) {}

GraphResult<AtomId> BeliefGraph::remember(const mem::AtomInput& atom) const { return remember_linked(atom, {}); }

GraphResult<AtomId> BeliefGraph::remember_linked(const mem::AtomInput& atom,
                                                 std::span<const mem::AtomLink> links) const {
  auto id = memory_->remember_linked(region_, atom, links);
  if (!id) return std::unexpected(GraphError(std::move(id.error())));
  return static_cast<AtomId>(*id);
}

GraphResult<txn::WriterTurn> BeliefGraph::writer_turn() const {
  core::Database& database = *memory_->database();
  auto turn = mem::take_write_turn(database, database.cancel_token());
  if (!turn) return std::unexpected(GraphError(std::move(turn.error())));
  return std::move(*turn);
}

std::uint64_t BeliefGraph::chain_read_generation() const {
  return mem::chain_read_generation(*memory_->database());
}

bool BeliefGraph::chain_changed_since(mem::ChainChange change, std::uint64_t generation) const {
  // A region that does not resolve is judged afresh, which reports why.
  auto handle = memory_->attached_region(region_);
  return !handle || mem::chain_changed_since(*memory_->database(), handle->region_id, change, generation);
}

GraphResult<void> BeliefGraph::link(AtomId src, AtomId dst, mem::EdgeKind kind) const {
  auto done = memory_->link(region_, static_cast<std::int64_t>(src), static_cast<std::int64_t>(dst), kind, 1.0f,
                            std::nullopt);
  if (!done) return std::unexpected(GraphError(std::move(done.error())));
  return {};
}

namespace {

// The engine's ids are signed: a larger id names no atom.
constexpr AtomId kMaxId = static_cast<AtomId>(std::numeric_limits<std::int64_t>::max());

std::vector<std::int64_t> engine_ids_of(std::span<const AtomId> ids) {
  std::vector<std::int64_t> out;
  out.reserve(ids.size());
  for (AtomId id : ids) {
    if (id <= kMaxId) out.push_back(static_cast<std::int64_t>(id));
  }
  return out;
}

GraphAtom graph_atom(mem::AtomHit& hit) {
  GraphAtom atom;
  atom.id = static_cast<AtomId>(hit.id);
  atom.kind = std::move(hit.kind);
  atom.text = std::move(hit.text);
  atom.payload = std::move(hit.payload);
  atom.confidence = hit.confidence;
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

GraphResult<void> BeliefGraph::require_kind(AtomId id, std::string_view kind) const {
  auto atom = fetch_one(id);
  if (!atom) return std::unexpected(std::move(atom.error()));
  if (*atom && (*atom)->kind == kind) return {};
  const std::string region = mem::normalize_region_name(region_);
  if (*atom) {
    return std::unexpected(GraphError(mem::MemoryError::invalid(
        mem::format_text("atom {} in region '{}' is not a {}: its kind is '{}'", id, region, kind, (*atom)->kind))));
  }
  return std::unexpected(GraphError(mem::MemoryError::AtomNotLive{static_cast<std::int64_t>(id), region}));
}

GraphResult<std::optional<GraphAtom>> BeliefGraph::fetch_last(std::string_view kind) const {
  auto hit = memory_->fetch_last(region_, kind);
  if (!hit) return std::unexpected(GraphError(std::move(hit.error())));
  if (!*hit) return std::optional<GraphAtom>();
  return std::optional<GraphAtom>(graph_atom(**hit));
}

GraphResult<std::vector<GraphAtom>> BeliefGraph::fetch_ids(std::span<const AtomId> ids) const {
  std::vector<std::int64_t> engine_ids = engine_ids_of(ids);
  std::vector<GraphAtom> out;
  if (engine_ids.empty()) return out;
  auto hits = memory_->fetch_by_ids(region_, engine_ids);
  if (!hits) return std::unexpected(GraphError(std::move(hits.error())));
  out.reserve(hits->size());
  for (std::optional<mem::AtomHit>& hit : *hits) {
    if (hit) out.push_back(graph_atom(*hit));
  }
  return out;
}

namespace {

GraphResult<std::vector<GraphAtom>> fetched(mem::Memory& memory, const std::string& region,
                                            const mem::FetchRequest& request) {
  auto hits = memory.fetch(region, request);
  if (!hits) return std::unexpected(GraphError(std::move(hits.error())));
  std::vector<GraphAtom> out;
  out.reserve(hits->size());
  for (mem::AtomHit& hit : *hits) out.push_back(graph_atom(hit));
  return out;
}

}  // namespace

GraphResult<std::vector<GraphAtom>> BeliefGraph::fetch_kind(std::string_view kind,
                                                            const std::optional<sql::json::JsonValue>& filter,
                                                            std::uint64_t limit, std::optional<AtomId> after) const {
  if (after && *after >= kMaxId) return std::vector<GraphAtom>();
  mem::FetchRequest request;
  request.kind = std::string(kind);
  request.payload_filter = filter;
  request.limit = limit;
  if (after) request.after_id = static_cast<std::int64_t>(*after);
  return fetched(*memory_, region_, request);
}

GraphResult<void> BeliefGraph::update_payload(AtomId id, const sql::json::JsonValue& payload) const {
  auto done = memory_->update_atom_payload(region_, static_cast<std::int64_t>(id), payload, true);
  if (!done) return std::unexpected(GraphError(std::move(done.error())));
  return {};
}

GraphResult<std::vector<mem::Edge>> BeliefGraph::edges(std::optional<AtomId> src, std::optional<AtomId> dst,
                                                       std::optional<mem::EdgeKind> kind) const {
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

GraphResult<BeliefGraph::Linked> BeliefGraph::fetch_kind_linked(const LinkedRequest& request,
                                                                std::span<const mem::EdgeKind> edge_kinds) const {
  Linked out;
  if (request.after && *request.after >= kMaxId) return out;
  mem::FetchRequest fetch;
  fetch.kind = std::string(request.kind);
  fetch.limit = request.limit;
  fetch.newest = request.newest;
  if (request.after) fetch.after_id = static_cast<std::int64_t>(*request.after);
  std::vector<std::int64_t> unreadable;
  if (request.unreadable != nullptr) fetch.unreadable = &unreadable;
  auto listing = mem::read_linked_listing(*memory_, region_, fetch, edge_kinds, request.end);
  if (!listing) return std::unexpected(GraphError(std::move(listing.error())));
  out.atoms.reserve(listing->atoms.size());
  for (mem::AtomHit& hit : listing->atoms) out.atoms.push_back(graph_atom(hit));
  out.edges.reserve(listing->edges.size());
  for (const mem::LinkedEdge& edge : listing->edges) {
    out.edges.push_back({static_cast<AtomId>(edge.src), static_cast<AtomId>(edge.dst), edge.kind});
  }
  if (request.unreadable != nullptr) {
    for (std::int64_t id : unreadable) request.unreadable->push_back(static_cast<AtomId>(id));
  }
  return out;
}

mem::AtomInput record_draft(std::string_view kind, std::string_view text, sql::json::JsonValue payload) {
  mem::AtomInput atom;
  atom.kind = std::string(kind);
  atom.text = std::string(text);
  atom.payload = std::move(payload);
  atom.score = 0.0f;
  atom.confidence = 1.0f;
  atom.escape_nul = true;
  return atom;
}

std::uint64_t now_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

}  // namespace roz::ai
