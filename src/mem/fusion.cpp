#include "mem/fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace roz::mem {
namespace {

constexpr float kSmallestSpan = 1.1920929e-07f;
constexpr float kLargest = std::numeric_limits<float>::max();

// Minimum and maximum that never take a NaN when the other side is a number.
float min_number(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
float max_number(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

float span_of(float lo, float hi) {
  const float span = hi - lo;
  return span > kSmallestSpan ? span : kSmallestSpan;
}

// `(value - lo) / (hi - lo)` in 64 bits, for a span whose 32-bit form overflowed.
float wide_ratio(float numerator_hi, float numerator_lo, float hi, float lo) {
  const double n = static_cast<double>(numerator_hi) - static_cast<double>(numerator_lo);
  return static_cast<float>(n / (static_cast<double>(hi) - static_cast<double>(lo)));
}

std::int64_t saturating_age(std::int64_t now, std::int64_t created) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, created, &age)) {
    age = created < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age < 0 ? 0 : age;
}

}  // namespace

float recency_signal(std::int64_t now_micros, std::int64_t created_at) {
  const float age = static_cast<float>(saturating_age(now_micros, created_at));
  return std::exp(age / 1000000.0f / 86400.0f * -0.6931472f / 30.0f);
}

std::vector<float> fuse_scores(std::span<const RecallCandidate> candidates, const FusionWeights& w,
                               std::int64_t now_micros) {
  std::vector<float> scores;
  if (candidates.empty()) return scores;
  bool have_distance = false;
  float dmin = 0.0f;
  float dmax = 0.0f;
  float kmax = 0.0f;
  float imin = kLargest;
  float imax = -kLargest;
  for (const RecallCandidate& c : candidates) {
    if (c.distance) {
      if (!have_distance) {
        dmin = dmax = *c.distance;
        have_distance = true;
      } else {
        dmin = min_number(dmin, *c.distance);
        dmax = max_number(dmax, *c.distance);
      }
    }
    kmax = max_number(kmax, c.keyword_score);
    imin = min_number(imin, c.importance);
    imax = max_number(imax, c.importance);
  }
  const float dspan = span_of(dmin, dmax);
  const float ispan = span_of(imin, imax);
  scores.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) {
    float s = 0.0f;
    if (c.distance) s = std::isinf(dspan) ? wide_ratio(dmax, *c.distance, dmax, dmin) : (dmax - *c.distance) / dspan;
    const float k = kmax > 0.0f ? c.keyword_score / kmax : 0.0f;
    const float m = std::isinf(ispan) ? wide_ratio(c.importance, imin, imax, imin) : (c.importance - imin) / ispan;
    const float r = recency_signal(now_micros, c.created_at);
    scores.push_back(((k * w.keyword + s * w.semantic) + r * w.recency) + m * w.importance);
  }
  return scores;
}

std::vector<std::uint64_t> rank_positions(std::span<const float> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable: indices whose scores do not order keep index order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<std::uint64_t> positions(scores.size());
  for (std::size_t p = 0; p < order.size(); ++p) positions[order[p]] = p;
  return positions;
}

}  // namespace roz::mem
