#include "mem/rerank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mem/mock_reranker.h"
#include "recall_test_support.h"

namespace roz::mem {
namespace {

using test::candidate;

// Returns fixed scores and remembers what it was given.
class ScriptedReranker : public Reranker {
 public:
  explicit ScriptedReranker(std::vector<float> scores) : scores_(std::move(scores)) {}
  std::string_view model_id() const override { return "scripted"; }
  RerankResult rerank_with_cancel(std::string_view, std::span<const std::string_view> passages,
                                  const buffer::SharedCancelToken&) override {
    seen.assign(passages.begin(), passages.end());
    if (scores_.empty()) return std::vector<float>(passages.size(), 1.0f);
    return scores_;
  }
  std::vector<std::string> seen;

 private:
  std::vector<float> scores_;
};

RerankRequest request(RerankStrategy strategy, std::uint64_t k = 10) {
  RerankRequest r;
  r.strategy = strategy;
  r.query = "q";
  r.k = k;
  return r;
}

std::vector<std::int64_t> ids(const std::vector<ProtectedHit>& hits) {
  std::vector<std::int64_t> out;
  for (const ProtectedHit& h : hits) out.push_back(h->id);
  return out;
}

TEST(Rerank, ReplaceOrdersByScoreThenId) {
  ScriptedReranker model({0.2f, 0.9f, 0.2f});
  std::vector<RecallCandidate> pool;
  for (std::int64_t id : {7, 5, 3}) pool.push_back(candidate(id, 0.1f));
  auto hits = rerank_candidates(model, request(RerankStrategy::replace()), std::move(pool));
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids(*hits), (std::vector<std::int64_t>{5, 3, 7}));
  EXPECT_EQ(*(*hits)[0]->relevance, 0.9f);
  EXPECT_FALSE((*hits)[0]->graph_depth);
}

TEST(Rerank, ReciprocalRanksWithConstantTwenty) {
  // Fused ranking: 1 (nearest), 2, 3; the model ranks 2, 1, 3.
  ScriptedReranker model({0.5f, 0.9f, 0.1f});
  std::vector<RecallCandidate> pool;
  pool.push_back(candidate(1, 0.1f));
  pool.push_back(candidate(2, 0.2f));
  pool.push_back(candidate(3, 0.3f));
  auto hits = rerank_candidates(model, request(RerankStrategy::rrf(20.0f), 2), std::move(pool));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  // Both get 1/20 + 1/21; the tie goes to the smaller id.
  EXPECT_EQ(ids(*hits), (std::vector<std::int64_t>{1, 2}));
  EXPECT_NEAR(*(*hits)[0]->relevance, 0.097619f, 1e-6);
  std::vector<RecallCandidate> single;
  single.push_back(candidate(9, std::nullopt));
  ScriptedReranker any({-4.0f});
  auto one = rerank_candidates(any, request(RerankStrategy::rrf(20.0f)), std::move(single));
  EXPECT_EQ(*(*one)[0]->relevance, 0.1f);
}

TEST(Rerank, PreselectsTheBest256InInputOrder) {
  ScriptedReranker model({});
  std::vector<RecallCandidate> pool;
  // Distance grows with the id, so the last candidate has the lowest fused score.
  for (int i = 0; i < 257; ++i) pool.push_back(candidate(i, static_cast<float>(i), 0, 0, 0, "t" + std::to_string(i)));
  auto hits = rerank_candidates(model, request(RerankStrategy::replace(), 1000), std::move(pool));
  ASSERT_TRUE(hits);
  ASSERT_EQ(model.seen.size(), 256u);
  EXPECT_EQ(model.seen.front(), "t0");
  EXPECT_EQ(model.seen.back(), "t255");
  EXPECT_EQ(hits->size(), 256u);
}

TEST(Rerank, RefusesBadAnswers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> scores;
    std::string error;
  };
  const Case cases[] = {
      {{1, 2, 3}, "embedding backend error: reranker returned 3 scores for 4 passages"},
      {{1, nan, 2, 3}, "embedding backend error: reranker returned a non-finite score for passage 1"},
  };
  for (const Case& c : cases) {
    ScriptedReranker model(c.scores);
    std::vector<RecallCandidate> pool;
    for (int i = 0; i < 4; ++i) pool.push_back(candidate(i, 0.1f));
    auto hits = rerank_candidates(model, request(RerankStrategy::replace()), std::move(pool));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().text(), c.error);
  }
  ScriptedReranker unused({1});
  auto empty = rerank_candidates(unused, request(RerankStrategy::replace()), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(unused.seen.empty());
}

TEST(Rerank, StrategyNamesAndTheRrfConstant) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float k : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), inf}) {
    auto s = check_rrf_constant(RerankStrategy::rrf(k));
    ASSERT_FALSE(s) << k;
    EXPECT_EQ(s.error().message(), "reranker RRF constant must be finite and greater than zero");
  }
  auto tiny = check_rrf_constant(RerankStrategy::rrf(1e-39f));
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(),
            "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  EXPECT_TRUE(check_rrf_constant(RerankStrategy::rrf(20.0f)));
  EXPECT_TRUE(check_rrf_constant(RerankStrategy::replace()));

  EXPECT_EQ(parse_rerank_strategy("RRF", 5.0)->rrf_k, 5.0f);
  EXPECT_EQ(parse_rerank_strategy("Replace", std::nan(""))->kind, RerankStrategy::Kind::Replace);
  EXPECT_EQ(parse_rerank_strategy("rrf", 0.0).error().message(), "rrf_k must be finite and greater than zero");
  EXPECT_EQ(parse_rerank_strategy("rrf", 1e300).error().message(), "rrf_k must be finite and greater than zero");
  EXPECT_EQ(parse_rerank_strategy("best", 1.0).error().message(), "unknown rerank strategy 'best' (replace|rrf)");
}

TEST(Rerank, SlotSwapsAndCopiesTheModel) {
  RerankerSlot slot;
  EXPECT_FALSE(slot.get());
  auto model = std::make_shared<MockReranker>();
  slot.set(model, RerankStrategy::replace());
  auto held = slot.get();
  slot.clear();
  EXPECT_FALSE(slot.get());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->reranker, model);  // a copy taken before clear keeps the model
}

}  // namespace
}  // namespace roz::mem
