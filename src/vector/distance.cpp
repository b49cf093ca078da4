#include "vector/distance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <immintrin.h>

#include "platform/cpu_features.h"
#include "platform/fatal.h"

namespace roz::vector::distance {
namespace {

using platform::check;

inline double widened_product(float a, float b) { return static_cast<double>(a) * static_cast<double>(b); }

inline float square_difference(float a, float b) {
  const float d = a - b;
  return d * d;
}

}  // namespace

double dot_scalar(Vec a, Vec b) {
  const std::size_t n = a.size();
  if (n < 4) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += widened_product(a[i], b[i]);
    return sum;
  }
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const std::size_t blocks = n / 4 * 4;
  for (std::size_t i = 0; i < blocks; i += 4) {
    s0 += widened_product(a[i], b[i]);
    s1 += widened_product(a[i + 1], b[i + 1]);
    s2 += widened_product(a[i + 2], b[i + 2]);
    s3 += widened_product(a[i + 3], b[i + 3]);
  }
  double sum = (s3 + s1) + (s2 + s0);
  for (std::size_t i = blocks; i < n; ++i) sum += widened_product(a[i], b[i]);
  return sum;
}

__attribute__((target("avx2"))) double dot_avx(Vec a, Vec b) {
  const std::size_t n = a.size();
  double sum = 0.0;
  std::size_t i = 0;
  if (n >= 4) {
    __m256d acc = _mm256_setzero_pd();
    const std::size_t blocks = n / 4;
    std::size_t block = 0;
    for (; block + 2 <= blocks; block += 2) {
      const std::size_t at = block * 4;
      const __m256d p0 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a.data() + at)),
                                       _mm256_cvtps_pd(_mm_loadu_ps(b.data() + at)));
      const __m256d p1 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a.data() + at + 4)),
                                       _mm256_cvtps_pd(_mm_loadu_ps(b.data() + at + 4)));
      acc = _mm256_add_pd(_mm256_add_pd(acc, p0), p1);
    }
    if (block < blocks) {
      const std::size_t at = block * 4;
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a.data() + at)),
                                             _mm256_cvtps_pd(_mm_loadu_ps(b.data() + at))));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    sum = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
    i = blocks * 4;
  }
  for (; i < n; ++i) sum += widened_product(a[i], b[i]);
  return sum;
}

double dot(Vec a, Vec b) {
  check(a.size() == b.size(), "dot-product vectors must have equal lengths");
  return platform::cpu_has_avx2_fma() ? dot_avx(a, b) : dot_scalar(a, b);
}

float l2_squared_scalar(Vec a, Vec b) {
  const std::size_t n = a.size();
  float sum = 0.0f;
  std::size_t i = 0;
  if (n >= 4) {
    float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::size_t blocks = n / 4;
    std::size_t block = 0;
    for (; block + 2 <= blocks; block += 2) {
      const std::size_t at = block * 4;
      for (int j = 0; j < 4; ++j) {
        const float e0 = square_difference(a[at + j], b[at + j]);
        const float e1 = square_difference(a[at + 4 + j], b[at + 4 + j]);
        l[j] = e1 + (e0 + l[j]);
      }
    }
    if (block < blocks) {
      const std::size_t at = block * 4;
      for (int j = 0; j < 4; ++j) l[j] = square_difference(a[at + j], b[at + j]) + l[j];
    }
    sum = (l[2] + l[3]) + (l[0] + l[1]);
    i = blocks * 4;
  }
  for (; i < n; ++i) sum = sum + square_difference(a[i], b[i]);
  return sum;
}

__attribute__((target("avx2,fma"))) float l2_squared_avx(Vec a, Vec b) {
  const std::size_t n = a.size();
  float sum = 0.0f;
  std::size_t i = 0;
  if (n >= 8) {
    __m256 acc = _mm256_setzero_ps();
    const float* pa = a.data();
    const float* pb = b.data();
    const std::size_t groups = n / 32 * 32;
    for (; i < groups; i += 32) {
      const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
      const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 8), _mm256_loadu_ps(pb + i + 8));
      const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 16), _mm256_loadu_ps(pb + i + 16));
      const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(pa + i + 24), _mm256_loadu_ps(pb + i + 24));
      acc = _mm256_fmadd_ps(d0, d0, acc);
      acc = _mm256_fmadd_ps(d1, d1, acc);
      acc = _mm256_fmadd_ps(d2, d2, acc);
      acc = _mm256_fmadd_ps(d3, d3, acc);
    }
    const std::size_t blocks = n / 8 * 8;
    for (; i < blocks; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(pa + i), _mm256_loadu_ps(pb + i));
      acc = _mm256_fmadd_ps(d, d, acc);
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, acc);
    sum = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
  }
  for (; i < n; ++i) sum = sum + square_difference(a[i], b[i]);
  return sum;
}

namespace {

// Four l2_squared_avx computations in step, each in its own order.
__attribute__((target("avx2,fma"))) void l2_squared_avx_x4(Vec a, const float* const* bs, float* out) {
  const std::size_t n = a.size();
  const float* pa = a.data();
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  std::size_t i = 0;
  if (n >= 8) {
    // Whole groups and leftover blocks fold in the same block order.
    for (; i + 8 <= n; i += 8) {
      const __m256 va = _mm256_loadu_ps(pa + i);
      for (int j = 0; j < 4; ++j) {
        const __m256 d = _mm256_sub_ps(va, _mm256_loadu_ps(bs[j] + i));
        acc[j] = _mm256_fmadd_ps(d, d, acc[j]);
      }
    }
  }
  for (int j = 0; j < 4; ++j) {
    float sum = 0.0f;
    if (n >= 8) {
      alignas(32) float l[8];
      _mm256_store_ps(l, acc[j]);
      sum = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
    }
    for (std::size_t t = i; t < n; ++t) sum = sum + square_difference(pa[t], bs[j][t]);
    out[j] = sum;
  }
}

}  // namespace

void l2_squared_many(Vec a, std::span<const float* const> bs, std::span<float> out) {
  const std::size_t n = a.size();
  std::size_t i = 0;
  if (platform::cpu_has_avx2_fma()) {
    for (; i + 4 <= bs.size(); i += 4) l2_squared_avx_x4(a, bs.data() + i, out.data() + i);
    if (i < bs.size()) {
      // One to three left: fill the group with the last vector and drop the
      // extra results.
      const float* group[4];
      float results[4];
      for (std::size_t j = 0; j < 4; ++j) group[j] = bs[std::min(i + j, bs.size() - 1)];
      l2_squared_avx_x4(a, group, results);
      for (std::size_t j = 0; i + j < bs.size(); ++j) out[i + j] = results[j];
    }
    return;
  }
  for (; i < bs.size(); ++i) out[i] = l2_squared_scalar(a, Vec(bs[i], n));
}

float l2_squared(Vec a, Vec b) {
  check(a.size() == b.size(), "L2 vectors must have equal lengths");
  return platform::cpu_has_avx2_fma() ? l2_squared_avx(a, b) : l2_squared_scalar(a, b);
}

float inner_product(Vec a, Vec b) {
  check(a.size() == b.size(), "inner-product vectors must have equal lengths");
  double sum = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += widened_product(a[i], b[i]);
  return -static_cast<float>(sum);
}

float cosine(Vec a, Vec b) {
  check(a.size() == b.size(), "cosine vectors must have equal lengths");
  const double ab = dot(a, b);
  const double aa = dot(a, a);
  const double bb = dot(b, b);
  const double h = std::sqrt(bb) * std::sqrt(aa);
  if (h == 0.0) return 1.0f;
  double c = ab / h;
  if (c < -1.0) c = -1.0;
  if (c > 1.0) c = 1.0;
  return static_cast<float>(1.0 - c);
}

float between(Metric metric, Vec a, Vec b) {
  switch (metric) {
    case Metric::L2:
      return l2_squared(a, b);
    case Metric::InnerProduct:
      return inner_product(a, b);
    case Metric::Cosine:
      return cosine(a, b);
  }
  // A metric read from a file is checked against the three known tags when
  // its segment or index descriptor is decoded; no other value is made.
  platform::fatal("distance::between: unknown metric");
}

void normalize(std::span<float> data, std::size_t dim) {
  check(dim >= 1, "normalization dimension must be greater than zero");
  check(data.size() % dim == 0, "normalized data length must be divisible by the dimension");
  for (std::size_t start = 0; start < data.size(); start += dim) {
    double s = -0.0;
    for (std::size_t i = 0; i < dim; ++i) s += widened_product(data[start + i], data[start + i]);
    if (!(s > 0.0)) continue;
    const double r = std::sqrt(s);
    for (std::size_t i = 0; i < dim; ++i) data[start + i] = static_cast<float>(static_cast<double>(data[start + i]) / r);
  }
}

}  // namespace roz::vector::distance
