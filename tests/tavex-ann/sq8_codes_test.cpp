#include "tavex-ann/quantize/sq8_codes.h"

#include <cmath>

#include <gtest/gtest.h>

namespace roz::tavex {
namespace {

PointStore store_of(std::vector<float> v, std::uint64_t dim) { return PointStore::create(std::move(v), dim, {}).value(); }

TEST(Sq8Codes, IntegerComponentsAreCodedVerbatim) {
  std::vector<float> v;
  for (int i = 0; i < 300; ++i) v.insert(v.end(), {0.0f, 17.0f, 255.0f, -0.0f});
  auto codes = Sq8Codes::train(store_of(v, 4));
  EXPECT_EQ(codes.mins()[0], 0.0f);
  EXPECT_EQ(codes.scales()[3], 1.0f);
  EXPECT_EQ(codes.code(299)[1], 17);
  EXPECT_EQ(codes.code(299)[2], 255);
  for (float breaker : {255.5f, -1.0f}) {
    auto w = v;
    w[5] = breaker;
    auto general = Sq8Codes::train(store_of(w, 4));
    EXPECT_EQ(general.mins()[2], 255.0f) << breaker;  // no longer verbatim
  }
  auto none = Sq8Codes::train(store_of({}, 3));
  EXPECT_TRUE(none.codes().empty());
  EXPECT_EQ(none.mins()[2], 0.0f);
  EXPECT_EQ(none.scales()[2], 1.0f);
}

TEST(Sq8Codes, SmallSetsUseExactBoundsAndConstantsGetUnitScale) {
  std::vector<float> v;
  for (int i = 0; i < 150; ++i) v.insert(v.end(), {-1.0f + 2.0f * i / 149.0f, 3.5f});
  v[0] = -1.0f;
  v[2 * 149] = 1.0f;
  auto codes = Sq8Codes::train(store_of(v, 2));
  EXPECT_EQ(codes.mins()[0], -1.0f);
  EXPECT_EQ(codes.scales()[0], static_cast<float>(2.0 / 255.0));
  EXPECT_EQ(codes.code(0)[0], 0);
  EXPECT_EQ(codes.code(149)[0], 255);
  EXPECT_EQ(codes.mins()[1], 3.5f);
  EXPECT_EQ(codes.scales()[1], 1.0f);
  EXPECT_EQ(codes.code(77)[1], 0);
}

TEST(Sq8Codes, LargeSetsUseSamplePercentilesAndSaturate) {
  // 1000 points: s = 1000, a = 5, b = 994; values 0.5 .. 999.5 in order.
  std::vector<float> v;
  for (int i = 0; i < 1000; ++i) v.push_back(static_cast<float>(999 - i) + 0.5f);
  auto codes = Sq8Codes::train(store_of(v, 1));
  EXPECT_EQ(codes.mins()[0], 5.5f);
  EXPECT_EQ(codes.scales()[0], static_cast<float>((994.5 - 5.5) / 255.0));
  EXPECT_EQ(codes.code(999)[0], 0);  // 0.5, below the lower value
  EXPECT_EQ(codes.code(994)[0], 0);  // 5.5
  EXPECT_EQ(codes.code(0)[0], 255);  // 999.5, above the upper value
  // Deterministic: training twice gives the same bytes.
  auto again = Sq8Codes::train(store_of(v, 1));
  EXPECT_TRUE(std::equal(codes.codes().begin(), codes.codes().end(), again.codes().begin(), again.codes().end()));
}

TEST(Sq8Codes, FromPartsChecks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> codes;
    std::vector<float> mins, scales;
    std::uint64_t dim;
    const char* expected;
  };
  const Case cases[] = {
      {"dim", {}, {}, {}, 0, "invalid format: SQ8 dimension must be greater than zero"},
      {"lengths", {}, {0, 0}, {1, 1, 1}, 2, "invalid format: SQ8 mins/scales lengths (2/3) must equal dimension 2"},
      {"code length", {1, 2, 3, 4, 5}, {0, 0}, {1, 1}, 2, "invalid format: SQ8 code length 5 must be divisible by dimension 2"},
      {"min", {}, {0, INFINITY}, {1, 1}, 2, "invalid format: SQ8 minimum for dimension 1 is not finite"},
      {"zero scale", {}, {0, 0}, {1, 0.0f}, 2, "invalid format: SQ8 scale for dimension 1 must be finite and positive, got 0"},
      {"negative zero", {}, {0}, {-0.0f}, 1, "invalid format: SQ8 scale for dimension 0 must be finite and positive, got -0"},
      {"subnormal", {7}, {0}, {1e-40f}, 1, nullptr},
      {"reconstruction", {0, 255}, {0, 1e17f}, {1, 3e16f}, 2,
       "invalid format: SQ8 reconstructed value at flat index 1 must remain finite with absolute magnitude at most "
       "4.6116858809884324e18 for dimension 2, got 7750000206942306000"},
  };
  for (const auto& c : cases) {
    auto r = Sq8Codes::from_parts(c.codes, c.mins, c.scales, c.dim);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
    }
  }
  EXPECT_EQ(Sq8Codes::empty(0).error().to_string(), "invalid format: SQ8 dimension must be greater than zero");
  auto e = Sq8Codes::empty(3).value();
  EXPECT_EQ(e.coded_points(), 0u);
  EXPECT_EQ(e.scales()[1], 1.0f);
}

}  // namespace
}  // namespace roz::tavex
