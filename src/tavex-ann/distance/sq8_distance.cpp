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
                                                                 const std::uint8_t* code,
                                                                 std::span<const float> mins,
                                                                 std::span<const float> scales, std::size_t at) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(code + at));
  const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  const __m256 r = _mm256_fmadd_ps(c, _mm256_loadu_ps(scales.data() + at), _mm256_loadu_ps(mins.data() + at));
  return _mm256_sub_ps(_mm256_loadu_ps(query.data() + at), r);
}

// Lanes summed left to right, then the trailing components one at a time.
__attribute__((target("avx2,fma"))) inline float sq8_finish(__m256 lanes, std::span<const float> query,
                                                            const std::uint8_t* code, std::span<const float> mins,
                                                            std::span<const float> scales, std::size_t from,
                                                            std::size_t n) {
  alignas(32) float l[8];
  _mm256_store_ps(l, lanes);
  float sum = l[0];
  for (int j = 1; j < 8; ++j) sum = sum + l[j];
  for (std::size_t i = from; i < n; ++i) {
    const float r = std::fma(static_cast<float>(code[i]), scales[i], mins[i]);
    const float d = query[i] - r;
    sum = sum + d * d;
  }
  return sum;
}

// Four codes in step; each keeps its own accumulator and order.
__attribute__((target("avx2,fma"))) void sq8_distances_x4(std::span<const float> query,
                                                          const std::uint8_t* const* codes,
                                                          std::span<const float> mins, std::span<const float> scales,
                                                          float* out) {
  const std::size_t n = common_length(query, mins, scales);
  const std::size_t blocks = n / 8;
  __m256 lanes[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    for (int j = 0; j < 4; ++j) {
      const __m256 first = sq8_difference(query, codes[j], mins, scales, b * 8);
      const __m256 second = sq8_difference(query, codes[j], mins, scales, b * 8 + 8);
      lanes[j] = _mm256_fmadd_ps(second, second, _mm256_fmadd_ps(first, first, lanes[j]));
    }
  }
  if (b < blocks) {
    for (int j = 0; j < 4; ++j) {
      const __m256 last = sq8_difference(query, codes[j], mins, scales, b * 8);
      lanes[j] = _mm256_fmadd_ps(last, last, lanes[j]);
    }
  }
  for (int j = 0; j < 4; ++j) out[j] = sq8_finish(lanes[j], query, codes[j], mins, scales, blocks * 8, n);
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
    const __m256 first = sq8_difference(query, code.data(), mins, scales, b * 8);
    const __m256 second = sq8_difference(query, code.data(), mins, scales, b * 8 + 8);
    lanes = _mm256_fmadd_ps(second, second, _mm256_fmadd_ps(first, first, lanes));
  }
  if (b < blocks) {
    const __m256 last = sq8_difference(query, code.data(), mins, scales, b * 8);
    lanes = _mm256_fmadd_ps(last, last, lanes);
  }
  return sq8_finish(lanes, query, code.data(), mins, scales, blocks * 8, n);
}

float sq8_squared_distance(std::span<const float> query, std::span<const std::uint8_t> code,
                           std::span<const float> mins, std::span<const float> scales) {
  return platform::cpu_has_avx2_fma() ? sq8_squared_distance_avx(query, code, mins, scales)
                                      : sq8_squared_distance_scalar(query, code, mins, scales);
}

void sq8_squared_distances(std::span<const float> query, std::span<const std::uint8_t* const> codes,
                           std::span<const float> mins, std::span<const float> scales, std::span<float> out) {
  std::size_t i = 0;
  if (platform::cpu_has_avx2_fma()) {
    for (; i + 4 <= codes.size(); i += 4) sq8_distances_x4(query, codes.data() + i, mins, scales, out.data() + i);
    if (i < codes.size()) {
      // One to three left: fill the group with the last code and drop the
      // extra results; four in step cost about what one costs alone.
      const std::uint8_t* group[4];
      float results[4];
      for (std::size_t j = 0; j < 4; ++j) group[j] = codes[std::min(i + j, codes.size() - 1)];
      sq8_distances_x4(query, group, mins, scales, results);
      for (std::size_t j = 0; i + j < codes.size(); ++j) out[i + j] = results[j];
    }
    return;
  }
  for (; i < codes.size(); ++i) {
    out[i] = sq8_squared_distance_scalar(query, std::span<const std::uint8_t>(codes[i], mins.size()), mins, scales);
  }
}

float sq8_code_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                        std::span<const float> scales) {
  const std::size_t n = std::min({a.size(), b.size(), scales.size()});
  auto term = [&](std::size_t i) {
    const double x = static_cast<double>(scales[i]) * (static_cast<double>(a[i]) - static_cast<double>(b[i]));
    return x * x;
  };
  double acc = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) acc = (term(i) + acc) + term(i + 1);
  if (i < n) acc = acc + term(i);
  return static_cast<float>(acc);
}

std::uint64_t hamming(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < a.size(); ++i) bits += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
  return bits;
}

}  // namespace roz::tavex::distance
