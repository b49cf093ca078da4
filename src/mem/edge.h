// Edges: the typed, weighted links between atoms kept in `memory_edges`,
// stored with their kind's name. `supersedes` and `depends_on` are
// ordering relations that linking keeps acyclic. The name is the stored
// and exchanged form, so listings order kinds by name, not by tag.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "mem/memory_error.h"
#include "sql/json/json_value.h"

namespace roz::mem {

enum class EdgeKind : std::uint8_t {
  Causes = 0,
  Contradicts = 1,
  Refines = 2,
  Precedes = 3,
  Supersedes = 4,
  DerivedFrom = 5,
  DependsOn = 6,
  SimilarTo = 7,
};

std::string_view edge_kind_name(EdgeKind kind);
// "unknown edge kind: {}" for any other text.
std::expected<EdgeKind, MemoryError> parse_edge_kind(std::string_view text);

struct Edge {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  float weight = 1.0f;
  std::optional<sql::json::JsonValue> evidence;
};

// An edge from an atom being stored to an atom already in its region.
struct AtomLink {
  std::int64_t dst = 0;
  EdgeKind kind = EdgeKind::DerivedFrom;
};

}  // namespace roz::mem
