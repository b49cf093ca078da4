// Graph expansion of a recall: the atoms reached from the ranked hits over
// outgoing typed edges, breadth first up to a depth, each admitted once at
// its smallest hop and never a seed. Bounded by a node cap (at most
// 100000) and 100000 inspected edges; a limit ends the recall instead of
// truncating it. The reached atoms are read in one SELECT and become hits
// with `graph_depth` set and no relevance, ordered by depth, then id.
//
// A plaintext read runs under the region pin; a sealed one holds the
// operation span throughout, since it opens atoms with their keys.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "mem/engine.h"
#include "mem/recall_query.h"

namespace roz::mem {

inline constexpr std::uint64_t kGraphNodeLimit = 100000;
inline constexpr std::uint64_t kGraphEdgeLimit = 100000;

// Atom id to hop (1 to depth).
Result<std::unordered_map<std::int64_t, std::uint64_t>> expand_graph(Memory& memory, sql::Connection& connection,
                                                                     const RegionHandle& handle,
                                                                     std::span<const std::int64_t> seeds,
                                                                     const GraphExpand& settings,
                                                                     const buffer::SharedCancelToken& token);

struct GraphHitRequest {
  std::span<const std::string> kinds;
  const sql::json::JsonValue* payload_filter = nullptr;
  std::span<const std::int64_t> seeds;
  const GraphExpand* settings = nullptr;
  buffer::SharedCancelToken token;
};

// Either region kind: sealed atoms are opened with the region key.
Result<std::vector<ProtectedHit>> materialize_graph_hits(Memory& memory, std::string_view name,
                                                         const RegionHandle& handle, const GraphHitRequest& request);

// The bytes of a BLOB value, else Invalid "expected blob, got {}".
Result<std::span<const std::uint8_t>> decode_stored_blob(const sql::Value& value);

}  // namespace roz::mem
