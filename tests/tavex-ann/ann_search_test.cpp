#include "tavex-ann/search/ann_search.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "support.h"
#include "tavex-ann/search/binary_search.h"
#include "tavex-ann/search/exact_scan.h"
#include "tavex-ann/search/graph_search.h"
#include "vector/distance.h"

namespace roz::tavex {
namespace {

using vector::FilterConstraint;

// Brute force over the points that pass the filter, sorted by
// (distance in total order, point), first k.
std::vector<PointDistance> brute_force(const TavexIndex& index, std::vector<float> query, std::uint64_t k,
                                       const std::vector<FilterConstraint>& constraints) {
  if (index.params.metric == Metric::Cosine) vector::distance::normalize(query, query.size());
  const auto q = ExactQuery::of(index, query);
  std::vector<PointDistance> all;
  for (std::uint32_t p = 0; p < index.points.point_count(); ++p) {
    bool pass = true;
    for (const auto& c : constraints) {
      pass = pass && std::binary_search(c.codes.begin(), c.codes.end(), index.points.attribute_code(c.attribute, p));
    }
    if (pass) all.push_back({p, exact_distance(index, q, p)});
  }
  std::sort(all.begin(), all.end(), hit_order);
  if (all.size() > k) all.resize(k);
  return all;
}

TavexIndex build(std::vector<float> v, std::uint64_t dim, AttributeColumns columns, const AnnBuildParams& params) {
  return TavexIndex::build(PointStore::create(std::move(v), dim, std::move(columns)).value(), params).value();
}

double recall(const std::vector<PointDistance>& got, const std::vector<PointDistance>& truth) {
  std::set<std::uint32_t> want;
  for (const auto& h : truth) want.insert(h.point);
  std::size_t found = 0;
  for (const auto& h : got) found += want.count(h.point);
  return truth.empty() ? 1.0 : double(found) / double(truth.size());
}

TEST(AnnSearch, ExactSearchEqualsBruteForceWithAndWithoutFilters) {
  const std::uint64_t n = 400, dim = 5;
  auto v = testing::clustered(n, dim, 4, 21);
  // Duplicated points make exact ties at every k-th place.
  for (std::uint64_t p = 0; p < 40; ++p) std::copy_n(v.begin() + p * dim, dim, v.begin() + (p + 200) * dim);
  AttributeColumns columns(2, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    columns[0][i] = static_cast<std::uint32_t>(i % 4);
    columns[1][i] = static_cast<std::uint32_t>(i % 3 == 0);
  }
  const std::vector<std::vector<FilterConstraint>> filters = {
      {}, {{0, {1}}}, {{0, {0, 2}}, {1, {1}}}, {{1, {0}}}, {{0, {9}}}, {{0, {}}}};
  for (Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine}) {
    const auto index = build(v, dim, columns, AnnBuildParams::fixed(metric));
    for (std::uint64_t probe : {0, 7, 203}) {
      std::vector<float> query(v.begin() + probe * dim, v.begin() + (probe + 1) * dim);
      for (const auto& f : filters) {
        for (std::uint64_t k : {1, 10, 57, 1000}) {
          auto got = search_points(index, query, k, 4 * k, f);
          ASSERT_TRUE(got.has_value());
          ASSERT_EQ(*got, brute_force(index, query, k, f))
              << "metric " << int(metric) << " probe " << probe << " k " << k << " filters " << f.size();
        }
      }
    }
  }
}

TEST(AnnSearch, ExactScanTiesAndCosineSelectionPath) {
  // Points at equal distance: lower IDs win at the k-th place.
  auto index = build({1, 0, -1, 0, 0, 1, 0, -1, 5, 5}, 2, {}, AnnBuildParams::fixed(Metric::L2));
  const std::vector<std::uint64_t> cells = {0};
  auto hits = exact_filtered_scan(index, std::vector<float>{0, 0}, cells, 3);
  EXPECT_EQ(hits, (std::vector<PointDistance>{{0, 1}, {1, 1}, {2, 1}}));
  // Cosine: m = 2k and m = 2k + 1 take the two paths and agree with a sort.
  auto v = testing::clustered(11, 3, 2, 4);
  auto cos = build(v, 3, {}, AnnBuildParams::fixed(Metric::Cosine));
  std::vector<float> q = {0.3f, -0.2f, 0.9f};
  vector::distance::normalize(q, 3);
  for (std::uint64_t k : {5, 6}) EXPECT_EQ(exact_filtered_scan(cos, q, cells, k), brute_force(cos, q, k, {}));
  // A zero query: every cosine distance is 1.
  const auto zero = search_points(cos, std::vector<float>{0, 0, 0}, 4, 4, {}).value();
  ASSERT_EQ(zero.size(), 4u);
  for (const auto& h : zero) EXPECT_EQ(h.distance, 1.0f);
  // Inner-product distances are negative for similar points, most similar first.
  auto ip = build({1, 0, 2, 0, -1, 0}, 2, {}, AnnBuildParams::fixed(Metric::InnerProduct));
  EXPECT_EQ(search_points(ip, std::vector<float>{1, 0}, 3, 3, {}).value(),
            (std::vector<PointDistance>{{1, -2}, {0, -1}, {2, 1}}));
}

TEST(AnnSearch, StrategyTableAtItsThresholds) {
  auto p = AnnBuildParams::fixed(Metric::L2);
  EXPECT_EQ(classify_selectivity(p, 1, 1000), SelectivityClass::Broad);
  EXPECT_EQ(classify_selectivity(p, 999, 1'000'000), SelectivityClass::Narrow);
  EXPECT_EQ(classify_selectivity(AnnBuildParams::fixed(Metric::InnerProduct), 10, 10), SelectivityClass::ScanOnly);
  auto medium = p;
  medium.sigma_high = 0.5f;
  EXPECT_EQ(classify_selectivity(medium, 100, 1000), SelectivityClass::Medium);
  EXPECT_EQ(classify_selectivity(medium, 1, 1000), SelectivityClass::Narrow);

  struct Case {
    SelectivityClass selectivity;
    std::uint64_t matching, chosen, total;
    Strategy expected;
  };
  using S = SelectivityClass;
  const Case cases[] = {
      {S::Narrow, 1'000'000, 1, 1, Strategy::ExactScan},
      {S::ScanOnly, 10, 1, 1, Strategy::ExactScan},
      {S::Broad, 20000, 1, 1, Strategy::BinaryCodes},
      {S::Medium, 20000, 1, 1, Strategy::BinaryCodes},
      {S::Broad, 20001, 1, 1, Strategy::Graph},
      {S::Broad, 500000, 2, 3, Strategy::BinaryCodes},
      {S::Broad, 500001, 2, 3, Strategy::Graph},
      {S::Broad, 300000, 3, 3, Strategy::Graph},
      {S::Broad, 300000, 1, 3, Strategy::Graph},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_strategy(p, c.selectivity, c.matching, c.chosen, c.total), c.expected)
        << c.matching << " " << c.chosen << "/" << c.total;
  }
  auto no_multi = p;
  no_multi.multi_cell_scan_threshold = 0;
  EXPECT_EQ(choose_strategy(no_multi, S::Broad, 30000, 2, 3), Strategy::Graph);
}

TEST(AnnSearch, GraphSearchRecallAboveTheScanThreshold) {
  const unsigned seed = 31;
  const std::uint64_t n = 4000, dim = 16;
  const auto v = testing::clustered(n, dim, 20, seed);
  AttributeColumns columns(1, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) columns[0][i] = i < 2500 ? 0 : 1;
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    auto params = AnnBuildParams::fixed(metric);
    params.m_local = 16;
    params.beam_width = 48;
    params.scan_threshold = 1000;
    const auto index = build(v, dim, columns, params);
    const auto queries = testing::clustered(50, dim, 20, seed);  // same centres, new points
    double total = 0;
    std::uint64_t count = 0;
    for (const auto& f : std::vector<std::vector<FilterConstraint>>{{}, {{0, {1}}}}) {
      for (std::uint64_t i = 0; i < 50; ++i) {
        std::vector<float> q(queries.begin() + i * dim, queries.begin() + (i + 1) * dim);
        auto got = search_points(index, q, 10, 40, f).value();
        ASSERT_EQ(got.size(), 10u);
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), hit_order));
        total += recall(got, brute_force(index, q, 10, f));
        ++count;
        // The walk stays inside the chosen cells.
        if (!f.empty()) {
          for (const auto& h : got) ASSERT_EQ(index.points.attribute_code(0, h.point), 1u);
        }
      }
    }
    EXPECT_GE(total / double(count), 0.95) << "metric " << int(metric) << " seed " << seed;
  }
}

TEST(AnnSearch, GraphSearchModesAndRefill) {
  const std::uint64_t n = 1200, dim = 8;
  const auto v = testing::clustered(n, dim, 8, 9);
  AttributeColumns columns(1, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) columns[0][i] = static_cast<std::uint32_t>(i % 3);
  auto params = AnnBuildParams::fixed(Metric::L2);
  params.m_local = 12;
  params.beam_width = 32;
  params.scan_threshold = 100;
  auto index = build(v, dim, columns, params);
  const std::vector<float> q(v.begin(), v.begin() + dim);
  const std::vector<std::uint64_t> two = {0, 2};
  // Per-cell: k smaller than width re-ranks width survivors exactly.
  auto hits = graph_search(index, q, two, 5, 30);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].distance, 0.0f);
  for (const auto& h : hits) EXPECT_NE(index.point_cell[h.point], 1u);
  // A saturating beam covers whole cells: the answer is exact.
  EXPECT_EQ(graph_search(index, q, two, 10, ~0ull), exact_filtered_scan(index, q, two, 10));
  // Cross-cell mode (settings with distinct thresholds) never answers with
  // points of unchosen cells.
  index.params.sigma_high = 0.5f;
  for (const auto& h : graph_search(index, q, two, 10, 40)) EXPECT_NE(index.point_cell[h.point], 1u);
  index.params.sigma_high = index.params.sigma_low;
  // A cell of one point answers with that point.
  auto single = build(v, dim, AttributeColumns{std::vector<std::uint32_t>(n, 0)}, params);
  single.partition.cells.push_back({{7}, {}});
  EXPECT_EQ(graph_search(single, q, std::vector<std::uint64_t>{0}, 1, 1).size(), 1u);
}

TEST(AnnSearch, BinaryCodeSearchNarrowsThenRanksExactly) {
  const std::uint64_t n = 3000, dim = 32;
  const auto v = testing::clustered(n, dim, 10, 17);
  auto params = AnnBuildParams::fixed(Metric::L2);
  params.binary_oversample = 8;
  params.scan_threshold = 5000;
  const auto index = build(v, dim, {}, params);
  const std::vector<std::uint64_t> cells = {0};
  double total = 0;
  for (std::uint64_t i = 0; i < 30; ++i) {
    std::vector<float> q(v.begin() + i * 97 * dim, v.begin() + (i * 97 + 1) * dim);
    auto got = binary_code_search(index, q, cells, n, 10, 40).value();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].point, i * 97);
    total += recall(got, brute_force(index, q, 10, {}));
  }
  EXPECT_GE(total / 30, 0.6);
  // Budget at or above the matching count: the exact scan answers.
  const std::vector<float> q(v.begin(), v.begin() + dim);
  EXPECT_EQ(binary_code_search(index, q, cells, 8 * 40, 10, 40).value(), exact_filtered_scan(index, q, cells, 10));
  EXPECT_EQ(binary_code_search(index, std::vector<float>(dim + 1), cells, n, 10, 40).error().to_string(),
            "invalid input: query length 33 must equal binary-code dimension 32");
}

TEST(AnnSearch, QueryChecks) {
  const auto index = build({1, 2, 3, 4}, 2, {}, AnnBuildParams::fixed(Metric::L2));
  struct Case {
    std::vector<float> query;
    std::vector<FilterConstraint> constraints;
    std::string expected;
  };
  const Case cases[] = {
      {{1, 2, 3}, {{5, {0}}}, "invalid input: query dimension 3 does not match index dimension 2"},
      {{1, NAN}, {}, "invalid input: query value at flat index 1 must be finite with absolute magnitude at most "
                     "4.6116858809884324e18 for dimension 2, got NaN"},
      {{1, 2}, {{0, {0}}}, "invalid input: attribute index 0 is out of range for 0 attributes"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_points(index, c.query, 1, 1, c.constraints).error().to_string(), c.expected);
  EXPECT_TRUE(search_points(index, std::vector<float>{1, 2}, 0, 5, {}).value().empty());
}

}  // namespace
}  // namespace roz::tavex
