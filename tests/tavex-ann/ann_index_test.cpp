#include "tavex-ann/ann_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>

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

// The brute-force k nearest row ids among the live points of an index
// built by rows_of(v, ...), scored from the input vectors as the index
// scores where it scans exactly.
std::vector<std::uint64_t> live_nearest(const AnnIndex& index, const std::vector<float>& v, std::span<const float> q,
                                        std::size_t k, std::optional<std::uint32_t> cell_code) {
  std::vector<std::pair<float, std::uint64_t>> all;
  const TavexIndex& t = index.index();
  const std::size_t dim = index.dim();
  for (std::uint32_t p = 0; p < index.point_count(); ++p) {
    if (t.is_removed(p)) continue;
    if (cell_code && t.points.attribute_code(0, p) != *cell_code) continue;
    const std::uint64_t row = index.row_ids()[p];
    const std::span<const float> input(v.data() + (row - 1000) / 7 * dim, dim);
    all.emplace_back(AnnIndex::exact_distance(index.metric(), q, input), row);
  }
  const std::size_t n = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(all[i].second);
  return out;
}

// Removed rows never answer, on every search path (the exact scan below
// the scan threshold, the graph above it, filtered or not, their cell's
// entry point among them), and nothing of their vector stays: the point's
// vector, SQ8 code, binary code and norm are zeros. Below the threshold
// the answers are the exact ones over the rows left; above it recall@10
// stays at 0.95 with a tenth of the rows removed.
TEST(AnnIndex, RemovedRowsNeverAnswerAndLeaveNoCopyOfTheirVector) {
  const std::uint64_t seed = test::storage_seed("AnnIndex.RemovedRows");
  std::mt19937_64 rng(seed);
  struct Case {
    const char* name;
    std::uint64_t n;
    Metric metric;
    bool graph;
  };
  const Case cases[] = {{"scanned", 3000, Metric::Cosine, false}, {"graph", 20500, Metric::L2, true}};
  const std::uint64_t dim = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = testing::clustered(c.n, dim, 40, static_cast<std::uint32_t>(seed));
    auto index = AnnIndex::build(rows_of(v, dim, 1), 1, c.metric, dim).value();
    const TavexIndex& t = index.index();
    ASSERT_EQ(t.graph.neighbors().size() > 0, c.graph);
    // A tenth of the rows, the cells' entry points first.
    std::vector<std::uint64_t> removed;
    for (const std::uint32_t medoid : t.medoids) removed.push_back(index.row_ids()[medoid]);
    std::vector<std::uint64_t> ids(index.row_ids().begin(), index.row_ids().end());
    std::shuffle(ids.begin(), ids.end(), rng);
    for (std::size_t i = 0; removed.size() < c.n / 10; ++i) {
      if (std::find(removed.begin(), removed.end(), ids[i]) == removed.end()) removed.push_back(ids[i]);
    }
    for (const std::uint64_t id : removed) ASSERT_TRUE(index.remove(id)) << id;
    EXPECT_FALSE(index.remove(removed.front()));
    EXPECT_FALSE(index.remove(999));
    EXPECT_FALSE(index.remove(index.max_row_id() + 1));
    EXPECT_EQ(index.removed_count(), removed.size());
    EXPECT_FALSE(index.removed_past_limit());
    for (std::uint32_t p = 0; p < index.point_count(); ++p) {
      if (!t.is_removed(p)) continue;
      const auto zero = [](auto span) { return std::all_of(span.begin(), span.end(), [](auto x) { return x == 0; }); };
      EXPECT_TRUE(zero(t.points.vector(p))) << p;
      EXPECT_TRUE(p >= t.sq8.coded_points() || zero(t.sq8.code(p))) << p;
      EXPECT_TRUE(p >= t.binary.coded_points() || zero(t.binary.code(p))) << p;
      EXPECT_TRUE(p >= t.norms.size() || t.norms[p] == 0.0) << p;
    }
    const std::set<std::uint64_t> gone(removed.begin(), removed.end());
    double found = 0, wanted = 0;
    const auto queries = testing::clustered(40, dim, 40, static_cast<std::uint32_t>(seed + 1));
    for (std::uint64_t i = 0; i < 40; ++i) {
      const std::span<const float> q(queries.data() + i * dim, dim);
      for (const std::optional<std::uint32_t> code : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(1)}) {
        std::vector<vector::FilterConstraint> filter;
        if (code) filter.push_back({0, {*code}});
        const auto hits = index.search(q, 10, 40, filter).value();
        const auto exact = live_nearest(index, v, q, 10, code);
        std::vector<std::uint64_t> got;
        for (const AnnHit& h : hits) {
          EXPECT_FALSE(gone.contains(h.row_id)) << h.row_id;
          got.push_back(h.row_id);
        }
        EXPECT_TRUE(c.graph || got == exact);
        for (const std::uint64_t id : exact) found += std::count(got.begin(), got.end(), id);
        wanted += static_cast<double>(exact.size());
      }
    }
    EXPECT_GE(found / wanted, 0.95) << "seed " << seed;
    // One more row past the limit asks for a new index.
    for (const std::uint64_t id : ids) {
      if (index.removed_past_limit()) break;
      (void)index.remove(id);
    }
    EXPECT_TRUE(index.removed_past_limit());
  }
}

TEST(AnnIndex, AStopAbandonsTheBuild) {
  const std::uint64_t n = 20500, dim = 4;
  const auto v = testing::clustered(n, dim, 10, 3);
  const std::atomic<bool> stop{true};
  auto built = AnnIndex::build(rows_of(v, dim, 0), 0, Metric::L2, dim, platform::WorkerPool::shared(), &stop);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_string(), "TAVEX rejected the index: invalid input: index build stopped");
}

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
