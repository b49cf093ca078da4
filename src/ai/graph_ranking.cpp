#include "ai/graph_ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "llm/json_fields.h"
#include "sql/json/json_number.h"

namespace roz::ai {

namespace {

// The IEEE-754 total order as a signed integer key (-NaN < -inf < ... <
// -0.0 < +0.0 < ... < +inf < +NaN).
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

double payload_score(const sql::json::JsonValue& payload) {
  const sql::json::JsonValue* score = llm::member(payload, "score");
  if (score == nullptr || !score->is_number()) return 0.0;
  return sql::json::parse_finite_double(score->number_text()).value_or(0.0);
}

std::vector<ScoredAtom> rank_scored(const std::vector<GraphAtom>& atoms, std::uint64_t k) {
  std::vector<ScoredAtom> out;
  out.reserve(atoms.size());
  for (const GraphAtom& atom : atoms) out.push_back({atom.id, atom.text, payload_score(atom.payload)});
  std::stable_sort(out.begin(), out.end(), [](const ScoredAtom& a, const ScoredAtom& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  if (out.size() > k) out.resize(static_cast<std::size_t>(k));
  return out;
}

}  // namespace roz::ai
