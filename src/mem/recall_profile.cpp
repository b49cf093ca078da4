#include "mem/recall_profile.h"

#include <limits>

#include "mem/engine.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"

namespace roz::mem {

Result<RecallProfile> Memory::profile(std::string_view region, RecallQuery query, std::uint64_t edge_limit) {
  auto hits = recall(region, std::move(query));
  if (!hits) return std::unexpected(std::move(hits.error()));
  if (edge_limit == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(MemoryError::invalid("profile edge limit out of range"));
  }
  std::vector<std::int64_t> ids;
  ids.reserve(hits->size());
  for (const AtomHit& hit : *hits) ids.push_back(hit.id);
  EdgeQuery edges_among;
  edges_among.src = ids;
  edges_among.dst = std::move(ids);
  edges_among.limit = edge_limit + 1;
  auto edges = fetch_edges(region, edges_among);
  if (!edges) return std::unexpected(std::move(edges.error()));
  RecallProfile out;
  out.edges_truncated = edges->size() > edge_limit;
  if (out.edges_truncated) edges->resize(static_cast<std::size_t>(edge_limit));
  for (const Edge& edge : *edges) {
    if (auto charged = read_limits::charge_json(ReadLimitKind::Result, edge.evidence); !charged) {
      for (Edge& e : *edges) {
        if (e.evidence) wipe_json(*e.evidence);
      }
      return std::unexpected(std::move(charged.error()));
    }
  }
  out.atoms = std::move(*hits);
  out.edges = std::move(*edges);
  return out;
}

}  // namespace roz::mem
