// Links: the edge statement shared by link, remember's derived-from edges
// and the similarity rebuilds, and the cycle check of ordering kinds.
//
// Link and unlink run in one transaction under both engine locks
// (key_lifecycle_lock, then memory_write_lock), after proving both ends
// live atoms of the named region; the edge table has no region column, so
// that proof is what keeps regions apart. Writing or removing a
// `supersedes` edge marks a chain change of the region (chain_change.h).
#pragma once

#include <cstdint>
#include <optional>

#include "mem/edge.h"
#include "mem/engine.h"

namespace roz::mem {

inline constexpr std::uint64_t kCycleCheckLimit = 100000;

// Inside the caller's transaction; checks nothing but runs the statement.
Status upsert_edge(sql::Connection& connection, std::int64_t src, std::int64_t dst, EdgeKind kind,
                   const std::optional<sql::json::JsonValue>& evidence, float weight);

}  // namespace roz::mem
