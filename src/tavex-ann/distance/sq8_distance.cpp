#include "tavex-ann/distance/sq8_distance.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <immintrin.h>

#include "platform/cpu_features.h"

namespace roz::tavex::distance {
namespace {

inline float component(std::span<const float> q, std::span<const std::uint8_t> code, std::span<const float> mins,
                       std::span<const float> scales, std::size_t i) {
  const float r = std::fma(static_cast<float>(code[i]), scales[i], mins[i]);
  const float d = q[i] - r;
  return d * d;
}

inline std::size_t common_length(std::span<const float> q, std::span<const float> mins,
                                 std::span<const float> scales) {
  return std::min({q.size(), mins.size(), scales.size()});
}

// q - reconstruction for the eight components starting at `at`.
__attribute__((target("avx2,fma"))) inline __m256 sq8_difference(std::span<const float> query,
                                                                 std::span<const std::uint8_t> code,
                                                                 std::span<const float> mins,
                                                                 std::span<const float> scales, std::size_t at) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(code.data() + at));
  const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  const __m256 r = _mm256_fmadd_ps(c, _mm256_loadu_ps(scales.data() + at), _mm256_loadu_ps(mins.data() + at));
  return _mm256_sub_ps(_mm256_loadu_ps(query.data() + at), r);
}

}  // namespace

float sq8_squared_distance_scalar(std::span<const float> query, std::span<const std::uint8_t> code,
                                  std::span<const float> mins, std::span<const float> scales) {
  const std::size_t n = common_length(query, mins, scales);
  float acc = -0.0f;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const float first = component(query, code, mins, scales, i);
    const float second = component(query, code, mins, scales, i + 1);
    acc = second + (first + acc);
  }
  if (i < n) acc = acc + component(query, code, mins, scales, i);
  return acc;
}

__attribute__((target("avx2,fma"))) float sq8_squared_distance_avx(std::span<const float> query,
                                                                   std::span<const std::uint8_t> code,
                                                                   std::span<const float> mins,
                                                                   std::span<const float> scales) {
  const std::size_t n = common_length(query, mins, scales);
  const std::size_t blocks = n / 8;
  __m256 lanes = _mm256_setzero_ps();
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const __m256 first = sq8_difference(query, code, mins, scales, b * 8);
    const __m256 second = sq8_difference(query, code, mins, scales, b * 8 + 8);
    lanes = _mm256_fmadd_ps(second, second, _mm256_fmadd_ps(first, first, lanes));
  }
  if (b < blocks) {
    const __m256 last = sq8_difference(query, code, mins, scales, b * 8);
    lanes = _mm256_fmadd_ps(last, last, lanes);
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, lanes);
  float sum = l[0];
  for (int j = 1; j < 8; ++j) sum = sum + l[j];
  for (std::size_t i = blocks * 8; i < n; ++i) {
    const float r = std::fma(static_cast<float>(code[i]), scales[i], mins[i]);
    const float d = query[i] - r;
    sum = sum + d * d;
  }
  return sum;
}

float sq8_squared_distance(std::span<const float> query, std::span<const std::uint8_t> code,
                           std::span<const float> mins, std::span<const float> scales) {
  return platform::cpu_has_avx2_fma() ? sq8_squared_distance_avx(query, code, mins, scales)
                                      : sq8_squared_distance_scalar(query, code, mins, scales);
}

std::uint64_t hamming(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < a.size(); ++i) bits += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
  return bits;
}

}  // namespace roz::tavex::distance
