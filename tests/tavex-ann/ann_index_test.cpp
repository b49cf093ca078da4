#include "tavex-ann/ann_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "support.h"
#include "support/seed.h"
#include "vector/distance.h"

namespace roz::tavex {
namespace {

std::vector<AnnBuildRow> rows_of(const std::vector<float>& v, std::uint16_t dim, std::uint64_t arity) {
  std::vector<AnnBuildRow> rows;
  for (std::size_t i = 0; i * dim < v.size(); ++i) {
    AnnBuildRow r;
    r.vector.assign(v.begin() + i * dim, v.begin() + (i + 1) * dim);
    r.row_id = 1000 + 7 * i;
    for (std::uint64_t j = 0; j < arity; ++j) r.attributes.push_back(static_cast<std::uint32_t>((i + j) % 3));
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(AnnIndex, BuildRefusesBadRowsInOrder) {
  struct Case {
    const char* name;
    std::vector<AnnBuildRow> rows;
    std::string expected;
  };
  const Case cases[] = {
      {"none", {}, "ANN build requires at least one row"},
      {"dim", {{{1, 2}, 7, {}}, {{1}, 3, {}}}, "ANN build vector dim mismatch: expected 2, got 1 for row_id 3"},
      {"dim before arity", {{{1}, 4, {1}}}, "ANN build vector dim mismatch: expected 2, got 1 for row_id 4"},
      {"arity", {{{1, 2}, 4, {1}}}, "ANN build attribute arity mismatch: expected 0, got 1 for row_id 4"},
      {"duplicate", {{{1, 2}, 7, {}}, {{1, 2}, 3, {}}, {{1, 2}, 7, {}}}, "ANN build contains duplicate row_id 7"},
      {"dim before duplicate", {{{1, 2}, 7, {}}, {{1, 2}, 7, {}}, {{1}, 9, {}}},
       "ANN build vector dim mismatch: expected 2, got 1 for row_id 9"},
      {"tavex", {{{1, NAN}, 1, {}}},
       "TAVEX rejected the index: invalid input: vector value at flat index 1 must be finite with absolute "
       "magnitude at most 4.6116858809884324e18 for dimension 2, got NaN"},
  };
  for (const auto& c : cases) {
    auto r = AnnIndex::build(c.rows, 0, Metric::L2, 2);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
  }
}

TEST(AnnIndex, RowOrderDoesNotMatterAndIdsMapBack) {
  const auto v = testing::clustered(300, 4, 3, 8);
  auto rows = rows_of(v, 4, 2);
  auto shuffled = rows;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  auto a = AnnIndex::build(rows, 2, Metric::Cosine, 4).value();
  auto b = AnnIndex::build(shuffled, 2, Metric::Cosine, 4).value();
  EXPECT_TRUE(std::ranges::equal(a.row_ids(), b.row_ids()));
  EXPECT_TRUE(std::ranges::equal(a.index().points.vectors(), b.index().points.vectors()));
  EXPECT_EQ(a.max_row_id(), 1000u + 7 * 299);
  std::vector<std::uint64_t> ids(a.row_ids().begin(), a.row_ids().end());
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], 1000 + 7 * i);
  EXPECT_EQ(a.point_count(), 300u);
  EXPECT_EQ(a.dim(), 4);
  // Searching for row i's own vector finds row i first.
  for (std::size_t i : {0, 17, 299}) {
    auto hits = a.search(rows[i].vector, 3, 12, {}).value();
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].row_id, rows[i].row_id);
    EXPECT_LT(hits[0].distance, 1e-6f);
  }
  // Filtering on attribute 1 returns only rows carrying the code.
  std::vector<vector::FilterConstraint> f = {{1, {2}}};
  const auto filtered = a.search(rows[0].vector, 20, 80, f).value();
  EXPECT_EQ(filtered.size(), 20u);
  for (const auto& h : filtered) {
    EXPECT_EQ(((h.row_id - 1000) / 7 + 1) % 3, 2u);
  }
}

TEST(AnnIndex, WithoutAttributesAndDistances) {
  auto one = AnnIndex::build({{{1, 0}, 42, {}}}, 0, Metric::L2, 2).value();
  EXPECT_EQ(one.search(std::vector<float>{4, 4}, 5, 20, {}).value(), (std::vector<AnnHit>{{42, 5.0f}}));
  const auto v = testing::clustered(50, 3, 2, 2);
  auto index = AnnIndex::build(rows_of(v, 3, 0), 0, Metric::L2, 3).value();
  std::vector<float> q(v.begin(), v.begin() + 3);
  const auto plain = index.search(q, 10, 40, {}).value();
  EXPECT_EQ(index.search(q, 10, 40, std::vector<vector::FilterConstraint>{{0, {0}}}).value(), plain);
  EXPECT_TRUE(index.search(q, 10, 40, std::vector<vector::FilterConstraint>{{0, {1}}}).value().empty());
  EXPECT_EQ(index.search(q, 10, 40, std::vector<vector::FilterConstraint>{{1, {0}}}).error().to_string(),
            "invalid input: attribute index 1 is out of range for 1 attributes");
  EXPECT_TRUE(index.search(q, 0, 40, {}).value().empty());
  EXPECT_EQ(index.search(std::vector<float>{1, 2}, 1, 1, {}).error().to_string(),
            "invalid input: query dimension 2 does not match index dimension 3");
  EXPECT_FALSE(index.search(std::vector<float>{1, 2, NAN}, 1, 1, {}).has_value());
}

// A scorer reused over many vectors gives exact_distance's bits, also when
// vectors of other lengths, zero vectors and NaNs come between.
TEST(AnnIndex, ExactScorerGivesExactDistanceBitForBit) {
  const std::uint64_t seed = roz::test::storage_seed("ExactScorerGivesExactDistanceBitForBit");
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> component(0.0f, 3.0f);
  const auto random_vector = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = component(rng);
    return v;
  };
  const std::vector<float> query = random_vector(8);
  std::vector<std::vector<float>> vectors = {std::vector<float>(8, 0.0f), {}, {1, NAN, 2, 3, 4, 5, 6, 7},
                                             random_vector(3), random_vector(12)};
  for (int i = 0; i < 40; ++i) vectors.push_back(random_vector(8));
  std::shuffle(vectors.begin(), vectors.end(), rng);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::InnerProduct}) {
    AnnIndex::ExactScorer scorer(metric, query);
    for (const auto& v : vectors) {
      const std::size_t n = std::min(query.size(), v.size());
      const float want = AnnIndex::exact_distance(metric, std::span(query).first(n), std::span(v).first(n));
      const float got = scorer(v);
      EXPECT_TRUE(std::memcmp(&want, &got, sizeof want) == 0)
          << "seed " << seed << " metric " << static_cast<int>(metric) << " length " << v.size() << ": " << want
          << " != " << got;
    }
  }
}

}  // namespace
}  // namespace roz::tavex

namespace roz::tavex {
namespace {

TEST(AnnIndex, FixedSettingsSearchTheGraphAboveTheScanThreshold) {
  const unsigned seed = 4242;
  const std::uint64_t n = 20500, dim = 8;
  const auto v = testing::clustered(n, dim, 40, seed);
  auto index = AnnIndex::build(rows_of(v, dim, 0), 0, Metric::L2, dim).value();
  ASSERT_GT(index.index().graph.neighbors().size(), 0u);
  ASSERT_EQ(index.index().sq8.coded_points(), n);
  const auto queries = testing::clustered(40, dim, 40, seed);
  double found = 0;
  for (std::uint64_t i = 0; i < 40; ++i) {
    const std::span<const float> q(queries.data() + i * dim, dim);
    auto approximate = index.search(q, 10, 40, {}).value();
    // The exact answer: brute force over the stored vectors.
    std::vector<std::pair<float, std::uint64_t>> all;
    for (std::uint32_t p = 0; p < n; ++p) {
      all.emplace_back(std::sqrt(vector::distance::l2_squared(index.index().points.vector(p), q)), index.row_ids()[p]);
    }
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    for (const auto& h : approximate) {
      for (int j = 0; j < 10; ++j) found += all[j].second == h.row_id;
    }
  }
  EXPECT_GE(found / 400.0, 0.95) << "seed " << seed;
}

}  // namespace
}  // namespace roz::tavex
