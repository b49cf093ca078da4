#include "tavex-ann/distance/sq8_distance.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "platform/cpu_features.h"

namespace roz::tavex::distance {
namespace {

float diff_sq(const std::vector<float>& q, const std::vector<std::uint8_t>& c, const std::vector<float>& mins,
              const std::vector<float>& scales, std::size_t i) {
  const float d = q[i] - std::fma(static_cast<float>(c[i]), scales[i], mins[i]);
  return d * d;
}

TEST(Sq8Distance, KernelsFollowTheirOrderAndApproximateTheReconstruction) {
  const unsigned seed = 77;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2, 2), s(0.001f, 0.05f);
  for (std::size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 24, 33, 128, 131}) {
    std::vector<float> q(n), mins(n), scales(n);
    std::vector<std::uint8_t> code(n);
    for (std::size_t i = 0; i < n; ++i) {
      q[i] = u(rng);
      mins[i] = u(rng);
      scales[i] = s(rng);
      code[i] = static_cast<std::uint8_t>(rng());
    }
    SCOPED_TRACE(::testing::Message() << "n=" << n << " seed=" << seed);
    float portable = -0.0f;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) portable = diff_sq(q, code, mins, scales, i + 1) + (diff_sq(q, code, mins, scales, i) + portable);
    if (i < n) portable = portable + diff_sq(q, code, mins, scales, i);
    EXPECT_EQ(sq8_squared_distance_scalar(q, code, mins, scales), portable);
    double exact = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double r = double(mins[j]) + double(code[j]) * double(scales[j]);
      exact += (q[j] - r) * (q[j] - r);
    }
    EXPECT_NEAR(portable, exact, 1e-5 * (1 + exact));
    if (platform::cpu_has_avx2_fma()) {
      float lanes[8] = {};
      const std::size_t blocks = n / 8;
      for (std::size_t b = 0; b < blocks; ++b)
        for (int l = 0; l < 8; ++l) {
          const std::size_t at = b * 8 + l;
          const float d = q[at] - std::fma(static_cast<float>(code[at]), scales[at], mins[at]);
          lanes[l] = std::fma(d, d, lanes[l]);
        }
      float wide = lanes[0];
      for (int l = 1; l < 8; ++l) wide = wide + lanes[l];
      for (std::size_t j = blocks * 8; j < n; ++j) wide = wide + diff_sq(q, code, mins, scales, j);
      EXPECT_EQ(sq8_squared_distance_avx(q, code, mins, scales), wide);
      EXPECT_NEAR(sq8_squared_distance_avx(q, code, mins, scales), exact, 1e-5 * (1 + exact));
    }
  }
  // Several codes at once give exactly the single-code results.
  for (std::size_t n : {5, 8, 24, 128, 131}) {
    std::vector<float> q(n), mins(n), scales(n);
    for (std::size_t i = 0; i < n; ++i) {
      q[i] = u(rng);
      mins[i] = u(rng);
      scales[i] = s(rng);
    }
    std::vector<std::vector<std::uint8_t>> codes(11, std::vector<std::uint8_t>(n));
    std::vector<const std::uint8_t*> pointers;
    for (auto& c : codes) {
      for (auto& b : c) b = static_cast<std::uint8_t>(rng());
      pointers.push_back(c.data());
    }
    std::vector<float> out(codes.size());
    sq8_squared_distances(q, pointers, mins, scales, out);
    for (std::size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(out[i], sq8_squared_distance(q, codes[i], mins, scales)) << n << " " << i;
  }
  EXPECT_EQ(hamming(std::vector<std::uint64_t>{0b1011, ~0ull}, std::vector<std::uint64_t>{0b0001, 0}), 66u);
}

}  // namespace
}  // namespace roz::tavex::distance
