// AtomHit: one atom as recall and the fetches hand it to the caller. Its
// relevance and distance are set by ranking, its graph depth by graph
// expansion; the payload is JSON null when the atom has none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/json/json_value.h"

namespace roz::mem {

struct AtomHit {
  std::int64_t id = 0;
  std::string kind;
  std::string text;
  float importance = 0.0f;
  float confidence = 0.0f;
  std::optional<float> relevance;
  std::optional<float> distance;
  std::optional<std::uint64_t> graph_depth;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
  sql::json::JsonValue payload;
};

}  // namespace roz::mem
