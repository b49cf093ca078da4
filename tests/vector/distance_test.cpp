#include "vector/distance.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cpu_features.h"

namespace roz::vector::distance {
namespace {

// Straight transcriptions of the fixed summation orders, element by element.
double reference_dot_scalar(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size();
  auto p = [&](std::size_t i) { return double(a[i]) * double(b[i]); };
  if (n < 4) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += p(i);
    return s;
  }
  double s[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 4 <= n; i += 4)
    for (int j = 0; j < 4; ++j) s[j] += p(i + j);
  double sum = (s[3] + s[1]) + (s[2] + s[0]);
  for (std::size_t i = n / 4 * 4; i < n; ++i) sum += p(i);
  return sum;
}

double reference_dot_avx(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size();
  auto p = [&](std::size_t i) { return double(a[i]) * double(b[i]); };
  double sum = 0;
  if (n >= 4) {
    double acc[4] = {0, 0, 0, 0};
    const std::size_t blocks = n / 4;
    std::size_t k = 0;
    for (; k + 2 <= blocks; k += 2)
      for (int j = 0; j < 4; ++j) acc[j] = (acc[j] + p(4 * k + j)) + p(4 * k + 4 + j);
    if (k < blocks)
      for (int j = 0; j < 4; ++j) acc[j] = acc[j] + p(4 * k + j);
    sum = (acc[0] + acc[2]) + (acc[1] + acc[3]);
  }
  for (std::size_t i = n / 4 * 4 * (n >= 4); i < n; ++i) sum += p(i);
  return sum;
}

float sq(float x, float y) {
  const float d = x - y;
  return d * d;
}

float reference_l2_portable(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size();
  float sum = 0;
  std::size_t i = 0;
  if (n >= 4) {
    float l[4] = {0, 0, 0, 0};
    const std::size_t blocks = n / 4;
    std::size_t k = 0;
    for (; k + 2 <= blocks; k += 2)
      for (int j = 0; j < 4; ++j) l[j] = sq(a[4 * k + 4 + j], b[4 * k + 4 + j]) + (sq(a[4 * k + j], b[4 * k + j]) + l[j]);
    if (k < blocks)
      for (int j = 0; j < 4; ++j) l[j] = sq(a[4 * k + j], b[4 * k + j]) + l[j];
    sum = (l[2] + l[3]) + (l[0] + l[1]);
    i = blocks * 4;
  }
  for (; i < n; ++i) sum = sum + sq(a[i], b[i]);
  return sum;
}

float reference_l2_fma(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size();
  float sum = 0;
  std::size_t i = 0;
  if (n >= 8) {
    float l[8] = {};
    for (; i + 8 <= n; i += 8)  // groups of four blocks fold in block order too
      for (int j = 0; j < 8; ++j) {
        const float d = a[i + j] - b[i + j];
        l[j] = std::fma(d, d, l[j]);
      }
    sum = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
  }
  for (; i < n; ++i) sum = sum + sq(a[i], b[i]);
  return sum;
}

std::pair<std::vector<float>, std::vector<float>> random_pair(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> a(n), b(n);
  for (auto& x : a) x = u(rng);
  for (auto& x : b) x = u(rng);
  return {a, b};
}

TEST(Distance, KernelsFollowTheirSummationOrderAndAgreeWithDoublePrecision) {
  const unsigned seed = 20240517;
  std::mt19937 rng(seed);
  const bool wide = platform::cpu_has_avx2_fma();
  for (std::size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 128, 769}) {
    for (int rep = 0; rep < 3; ++rep) {
      auto [a, b] = random_pair(n, rng);
      SCOPED_TRACE(::testing::Message() << "n=" << n << " seed=" << seed);
      long double exact_dot = 0, exact_l2 = 0;
      for (std::size_t i = 0; i < n; ++i) {
        exact_dot += (long double)a[i] * b[i];
        exact_l2 += ((long double)a[i] - b[i]) * ((long double)a[i] - b[i]);
      }
      EXPECT_EQ(std::bit_cast<std::uint64_t>(dot_scalar(a, b)), std::bit_cast<std::uint64_t>(reference_dot_scalar(a, b)));
      EXPECT_EQ(l2_squared_scalar(a, b), reference_l2_portable(a, b));
      const double dot_tol = 1e-12 * (1 + n);
      const double l2_tol = 1e-6 * (1 + double(exact_l2));
      EXPECT_NEAR(dot_scalar(a, b), double(exact_dot), dot_tol);
      EXPECT_NEAR(l2_squared_scalar(a, b), double(exact_l2), l2_tol);
      if (wide) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(dot_avx(a, b)), std::bit_cast<std::uint64_t>(reference_dot_avx(a, b)));
        EXPECT_EQ(l2_squared_avx(a, b), reference_l2_fma(a, b));
        EXPECT_NEAR(dot_avx(a, b), double(exact_dot), dot_tol);
        EXPECT_NEAR(l2_squared_avx(a, b), double(exact_l2), l2_tol);
        EXPECT_EQ(dot(a, b), dot_avx(a, b));
        EXPECT_EQ(l2_squared(a, b), l2_squared_avx(a, b));
      } else {
        EXPECT_EQ(dot(a, b), dot_scalar(a, b));
        EXPECT_EQ(l2_squared(a, b), l2_squared_scalar(a, b));
      }
      double seq = -0.0;
      for (std::size_t i = 0; i < n; ++i) seq += double(a[i]) * double(b[i]);
      EXPECT_EQ(inner_product(a, b), -static_cast<float>(seq));
      const long double cos = exact_dot / (std::sqrt((long double)dot_scalar(a, a)) * std::sqrt((long double)dot_scalar(b, b)));
      if (n > 0) {
        EXPECT_NEAR(cosine(a, b), double(1 - cos), 1e-6);
      }
    }
  }
}

TEST(Distance, ManyAtOnceEqualsOneAtATime) {
  std::mt19937 rng(99);
  for (std::size_t n : {3, 8, 13, 32, 128, 131}) {
    auto [a, unused] = random_pair(n, rng);
    std::vector<std::vector<float>> bs;
    std::vector<const float*> pointers;
    for (int i = 0; i < 9; ++i) bs.push_back(random_pair(n, rng).first);
    for (auto& b : bs) pointers.push_back(b.data());
    std::vector<float> out(bs.size());
    l2_squared_many(a, pointers, out);
    for (std::size_t i = 0; i < bs.size(); ++i) ASSERT_EQ(out[i], l2_squared(a, bs[i])) << n << " " << i;
  }
}

TEST(Distance, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> empty;
  EXPECT_EQ(dot(empty, empty), 0.0);
  EXPECT_EQ(l2_squared(empty, empty), 0.0f);
  EXPECT_FALSE(std::signbit(inner_product(empty, empty)));
  EXPECT_EQ(cosine(empty, empty), 1.0f);

  const std::vector<float> a = {1, 2, -3, 0.5f}, neg = {-1, -2, 3, -0.5f}, zero = {0, 0, 0, 0};
  EXPECT_EQ(cosine(a, zero), 1.0f);
  EXPECT_EQ(cosine(a, neg), 2.0f);
  EXPECT_GE(cosine(a, a), 0.0f);
  EXPECT_LT(cosine(a, a), 1e-6f);
  EXPECT_TRUE(std::isnan(cosine(a, std::vector<float>{nan, 1, 1, 1})));
  EXPECT_EQ(inner_product(std::vector<float>{1, 2}, std::vector<float>{1, 2}), -5.0f);

  EXPECT_EQ(between(Metric::L2, std::vector<float>{1, 0}, std::vector<float>{4, 4}), 25.0f);
  EXPECT_EQ(between(Metric::InnerProduct, std::vector<float>{1, 2}, std::vector<float>{3, 4}), -11.0f);
  EXPECT_EQ(between(Metric::Cosine, a, neg), 2.0f);
}

TEST(Distance, NormalizeScalesEachVectorAndLeavesZeroAndNanAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> data = {3, 4, 0, 0, nan, 1, 0, -2};
  normalize(data, 2);
  EXPECT_EQ(data[0], 0.6f);
  EXPECT_EQ(data[1], 0.8f);
  EXPECT_EQ(data[2], 0.0f);
  EXPECT_EQ(data[3], 0.0f);
  EXPECT_TRUE(std::isnan(data[4]));
  EXPECT_EQ(data[5], 1.0f);
  EXPECT_EQ(data[6], 0.0f);
  EXPECT_EQ(data[7], -1.0f);
}

TEST(DistanceDeathTest, MismatchedLengthsStopTheProcess) {
  const std::vector<float> a = {1, 2}, b = {1};
  EXPECT_DEATH(l2_squared(a, b), "L2 vectors must have equal lengths");
  EXPECT_DEATH(inner_product(a, b), "inner-product vectors must have equal lengths");
  EXPECT_DEATH(cosine(a, b), "cosine vectors must have equal lengths");
  std::vector<float> c = {1, 2, 3};
  EXPECT_DEATH(normalize(c, 2), "normalized data length must be divisible by the dimension");
}

}  // namespace
}  // namespace roz::vector::distance
