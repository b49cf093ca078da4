// Candidates for the pure recall stages' tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mem/recall_query.h"

namespace roz::mem::test {

inline constexpr std::int64_t kDay = 86400LL * 1000000LL;

inline RecallCandidate candidate(std::int64_t id, std::optional<float> distance, float keyword = 0.0f,
                                 float importance = 0.0f, std::int64_t created_at = 0, std::string text = "") {
  RecallCandidate c;
  c.id = id;
  c.kind = "fact";
  c.text = std::move(text);
  c.distance = distance;
  c.keyword_score = keyword;
  c.importance = importance;
  c.created_at = created_at;
  return c;
}

}  // namespace roz::mem::test
