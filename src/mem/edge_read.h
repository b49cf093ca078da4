// Edge reads: the deterministic listings of a region's edges. An edge
// belongs to a region because both ends are its atoms, so every read joins
// both ends to the region's atom table and keeps only live ones; the order
// is source id, destination id, then the kind's name.
//
// A plaintext region is read with one statement. An encrypted region is
// read in pages of at least 64 rows under the operation span; an edge
// whose end has an erased key is skipped and the read pages on, so skipped
// edges never shorten the answer. A cursor is plain data: a listing
// resumes from any position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "buffer/cancel_token.h"
#include "mem/edge.h"

namespace roz::sql {
class Connection;
}

namespace roz::mem {

class Memory;
struct RegionHandle;

// A filter on one end: any atom, one id, or a list of ids (kept in the
// caller's order, duplicates and all).
using IdFilter = std::variant<std::monostate, std::int64_t, std::vector<std::int64_t>>;

struct EdgeCursor {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  friend bool operator==(const EdgeCursor&, const EdgeCursor&) = default;
};

struct EdgeQuery {
  IdFilter src;
  IdFilter dst;
  // Only edges that sort strictly after this position.
  std::optional<EdgeCursor> after;
  std::uint64_t limit = 0;
  std::optional<EdgeKind> kind;
};

struct EdgePage {
  std::vector<Edge> edges;
  // Present only when more edges follow.
  std::optional<EdgeCursor> next;
};

// The most derived_from pairs a provenance answer may hold; the read
// returns one more so that callers can tell an overflow.
inline constexpr std::uint64_t kProvenancePairLimit = 10000;

// The (source, destination) pairs of the live edges matching `query`, read
// on a connection the caller holds for the region of `handle` (so that
// they can share a snapshot with the caller's other reads), in listing
// order.
std::expected<std::vector<std::pair<std::int64_t, std::int64_t>>, MemoryError> list_edge_pairs(
    Memory& memory, sql::Connection& connection, const RegionHandle& handle, const EdgeQuery& query,
    const buffer::SharedCancelToken& token);

}  // namespace roz::mem
