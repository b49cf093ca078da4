#include "tavex-ann/point/point_store.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace roz::tavex {
namespace {
using vector::Metric;

std::string error_of(const Result<PointStore>& r) { return r ? "ok" : r.error().to_string(); }

TEST(PointStore, CreationChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> vectors;
    std::uint64_t dim;
    AttributeColumns columns;
    std::string expected;
  };
  const Case cases[] = {
      {"dim 0", {1}, 0, {}, "invalid input: vector dimension must be greater than zero"},
      {"length", std::vector<float>(10, 1.0f), 3, {}, "invalid input: vector data length 10 must be divisible by dimension 3"},
      {"empty", {}, 4, {{}}, "ok"},
      {"bound passes", {6.5e18f}, 1, {}, "ok"},
      {"bound fails", {6.6e18f}, 1, {},
       "invalid input: vector value at flat index 0 must be finite with absolute magnitude at most "
       "6.521908718298356e18 for dimension 1, got 6600000000000000000"},
      {"nan", {0, 0, 0, 0, 0, nan}, 1, {},
       "invalid input: vector value at flat index 5 must be finite with absolute magnitude at most "
       "6.521908718298356e18 for dimension 1, got NaN"},
      {"column", {1, 2, 3}, 1, {{1, 2, 3}, {1, 2}}, "invalid input: attribute column 1 length 2 must equal point count 3"},
      {"nan before column", {nan}, 1, {{}}, "invalid input: vector value at flat index 0 must be finite with absolute "
                                            "magnitude at most 6.521908718298356e18 for dimension 1, got NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(PointStore::create(c.vectors, c.dim, c.columns)), c.expected) << c.name;

  auto q = check_finite_values(std::vector<float>{1}, 0, "query");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().to_string(), "invalid input: query dimension must be greater than zero");
  auto inf = check_finite_values(std::vector<float>{1, -INFINITY}, 768, "query");
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message,
            "query value at flat index 1 must be finite with absolute magnitude at most 2.353391096337327e17 for "
            "dimension 768, got -inf");
}

TEST(PointStore, CosineNorms) {
  auto store = PointStore::create({0, 0, 0.6f, 0.8f, 1.0f, 0.0f}, 2, {}).value();
  EXPECT_TRUE(store.exact_cosine_norms(Metric::L2).value().empty());
  EXPECT_TRUE(store.exact_cosine_norms(Metric::InnerProduct).value().empty());
  auto norms = store.exact_cosine_norms(Metric::Cosine).value();
  ASSERT_EQ(norms.size(), 3u);
  EXPECT_EQ(norms[0], 0.0);
  EXPECT_NEAR(norms[1], 1.0, 1e-7);
  EXPECT_EQ(norms[2], 1.0);

  const float slightly_long = static_cast<float>(std::sqrt(1.00009));
  auto ok = PointStore::create({slightly_long}, 1, {}).value().exact_cosine_norms(Metric::Cosine);
  ASSERT_TRUE(ok);
  EXPECT_NEAR(ok.value()[0], std::sqrt(1.00009), 1e-7);
  auto bad = PointStore::create({0.5f, 0.5f, static_cast<float>(std::sqrt(1.0002)), 0}, 2, {})
                 .value()
                 .exact_cosine_norms(Metric::Cosine);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("invalid format: cosine point 0 must be zero or unit-normalized, got squared norm 0.5"))
      << bad.error().to_string();
}

TEST(PointStore, SplitOrderByDistinctCodes) {
  AttributeColumns columns = {{0, 1, 2, 3, 4}, {7, 7, 7, 8, 8}, {4, 3, 2, 1, 0}};
  auto store = PointStore::create(std::vector<float>(5, 1.0f), 1, columns).value();
  EXPECT_EQ(store.attribute_split_order(), (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(store.attribute_code(1, 3), 8u);
  auto bare = PointStore::create(std::vector<float>(5, 1.0f), 1, {}).value();
  EXPECT_TRUE(bare.attribute_split_order().empty());
}

}  // namespace
}  // namespace roz::tavex
