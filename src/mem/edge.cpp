#include "mem/edge.h"

#include <array>

namespace roz::mem {

namespace {

constexpr std::array<std::string_view, 8> kNames = {"causes",     "contradicts",  "refines",    "precedes",
                                                    "supersedes", "derived_from", "depends_on", "similar_to"};

}  // namespace

std::string_view edge_kind_name(EdgeKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::expected<EdgeKind, MemoryError> parse_edge_kind(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<EdgeKind>(i);
  }
  return std::unexpected(MemoryError::invalid("unknown edge kind: " + std::string(text)));
}

}  // namespace roz::mem
