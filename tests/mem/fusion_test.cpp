#include "mem/fusion.h"

#include <gtest/gtest.h>

#include <limits>

#include "recall_test_support.h"

namespace roz::mem {
namespace {

using test::candidate;
using test::kDay;

TEST(Fusion, WorkedExampleGivesTheDocumentedScores) {
  const std::int64_t now = 100 * kDay;
  std::vector<RecallCandidate> pool;
  pool.push_back(candidate(1, 0.1f, 2.0f, 0.5f, now));
  pool.push_back(candidate(2, 0.3f, 0.0f, 0.9f, now - 30 * kDay));
  const auto scores = fuse_scores(pool, FusionWeights{}, now);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_NEAR(scores[0], 0.85f, 1e-6);
  EXPECT_NEAR(scores[1], 0.25f, 1e-6);
}

TEST(Fusion, RecencyHalvesEveryThirtyDaysAndSaturates) {
  const std::int64_t now = 1000 * kDay;
  EXPECT_EQ(recency_signal(now, now), 1.0f);
  EXPECT_EQ(recency_signal(now, now + kDay), 1.0f);  // created after the reference time
  EXPECT_NEAR(recency_signal(now, now - 30 * kDay), 0.5f, 1e-6);
  EXPECT_NEAR(recency_signal(now, now - 60 * kDay), 0.25f, 1e-6);
  EXPECT_NEAR(recency_signal(now, now - 90 * kDay), 0.125f, 1e-6);
  EXPECT_EQ(recency_signal(now, std::numeric_limits<std::int64_t>::min()), 0.0f);
}

TEST(Fusion, SpansAndMissingSignals) {
  const FusionWeights w{};
  // One candidate: every span is the minimum, so only keyword and recency count.
  std::vector<RecallCandidate> one;
  one.push_back(candidate(1, 0.4f, 3.0f, 0.7f, 0));
  EXPECT_NEAR(fuse_scores(one, w, 0)[0], w.keyword + w.recency, 1e-6);
  // Equal distances and importances give 0; a missing distance is 0 and ignored by the extremes.
  std::vector<RecallCandidate> pool;
  pool.push_back(candidate(1, 0.2f, 0.0f, 0.5f, 0));
  pool.push_back(candidate(2, 0.2f, 0.0f, 0.5f, 0));
  pool.push_back(candidate(3, std::nullopt, 0.0f, 0.5f, 0));
  for (float s : fuse_scores(pool, FusionWeights{1, 0, 0, 1}, 0)) EXPECT_EQ(s, 0.0f);
  // Overflowing spans fall back to 64-bit ratios.
  std::vector<RecallCandidate> wide;
  wide.push_back(candidate(1, -3e38f, 0, -3e38f, 0));
  wide.push_back(candidate(2, 3e38f, 0, 3e38f, 0));
  const auto scores = fuse_scores(wide, FusionWeights{1, 0, 0, 0}, 0);
  EXPECT_EQ(scores[0], 1.0f);
  EXPECT_EQ(scores[1], 0.0f);
  EXPECT_EQ(fuse_scores(wide, FusionWeights{0, 0, 0, 1}, 0)[1], 1.0f);
  EXPECT_EQ(fuse_scores(wide, FusionWeights{0, 0, 0, 0}, 0)[0], 0.0f);
  EXPECT_TRUE(fuse_scores({}, w, 0).empty());
}

TEST(Fusion, RankPositionsBreakTiesByIndex) {
  const float scores[] = {0.2f, 0.9f, 0.2f};
  EXPECT_EQ(rank_positions(scores), (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_TRUE(rank_positions({}).empty());
  const float single[] = {std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(rank_positions(single), (std::vector<std::uint64_t>{0}));
}

}  // namespace
}  // namespace roz::mem
