// Ranking quality on a small labelled set with the mock embedder, so the
// numbers are the same on every machine: recall@10 and MRR of the default
// fusion weights beside semantic-only and keyword-heavy weights.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "mem/mock_embedder.h"
#include "mem/recall.h"
#include "mem/remember.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

struct Topic {
  const char* name;
  std::vector<const char*> texts;
};

const std::vector<Topic> kTopics = {
    {"cooking",
     {"Simmer the tomato sauce with garlic and basil", "Knead the bread dough until it is smooth",
      "Roast the vegetables in a hot oven", "A pinch of salt brings out the sweetness of the sauce",
      "Whisk eggs and sugar for the sponge cake", "Slow cooking makes the beef stew tender"}},
    {"astronomy",
     {"The telescope shows the rings of Saturn", "A comet passes close to the sun every century",
      "Distant galaxies drift away from each other", "The moon has no atmosphere to scatter light",
      "Jupiter is the largest planet of the solar system", "Dark nights reveal the milky way"}},
    {"programming",
     {"The compiler rejects the template with a long error", "Unit tests catch the regression early",
      "Profile the hot loop before you optimise it", "A race condition corrupts the shared counter",
      "Refactor the parser into smaller functions", "The debugger stops at the failing assertion"}},
    {"gardening",
     {"Water the tomato plants early in the morning", "Prune the roses after the last frost",
      "Compost feeds the soil of the vegetable beds", "Slugs eat the young lettuce leaves",
      "Plant the tulip bulbs in autumn", "Mulch keeps the garden soil moist"}},
};

struct Query {
  const char* text;
  const char* topic;
};

const std::vector<Query> kQueries = {
    {"tomato sauce garlic", "cooking"},   {"bread dough oven", "cooking"},
    {"cake eggs sugar", "cooking"},       {"planet telescope rings", "astronomy"},
    {"moon light sun", "astronomy"},      {"galaxies milky way", "astronomy"},
    {"compiler error template", "programming"}, {"race condition counter", "programming"},
    {"tests regression debugger", "programming"}, {"tomato plants water soil", "gardening"},
    {"roses frost prune", "gardening"},   {"compost soil beds mulch", "gardening"},
};

struct Metrics {
  double recall_at_10 = 0;
  double mrr = 0;
};

class RecallQualityTest : public MemoryTest {
 protected:
  Metrics measure(Memory& memory, const std::map<std::int64_t, std::string>& topic_of, const FusionWeights& weights) {
    Metrics m;
    for (const Query& q : kQueries) {
      RecallQuery request;
      request.text = q.text;
      request.k = 10;
      request.weights = weights;
      request.as_of_micros = 0;
      auto hits = memory.recall("corpus", std::move(request));
      EXPECT_TRUE(hits) << hits.error().message();
      if (!hits) continue;
      std::size_t relevant_total = 0;
      for (const auto& [id, topic] : topic_of) relevant_total += topic == q.topic ? 1 : 0;
      std::size_t found = 0;
      double reciprocal = 0;
      for (std::size_t rank = 0; rank < hits->size(); ++rank) {
        if (topic_of.at((*hits)[rank].id) != q.topic) continue;
        ++found;
        if (reciprocal == 0) reciprocal = 1.0 / static_cast<double>(rank + 1);
      }
      m.recall_at_10 += static_cast<double>(found) / static_cast<double>(relevant_total);
      m.mrr += reciprocal;
    }
    m.recall_at_10 /= static_cast<double>(kQueries.size());
    m.mrr /= static_cast<double>(kQueries.size());
    return m;
  }
};

TEST_F(RecallQualityTest, DefaultWeightsAgainstSingleSignals) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("corpus", std::make_shared<MockEmbedder>(64, Metric::Cosine)));
  std::map<std::int64_t, std::string> topic_of;
  for (const Topic& topic : kTopics) {
    for (const char* text : topic.texts) {
      AtomInput a;
      a.kind = "fact";
      a.text = text;
      a.score = 0.5f;
      a.created_at = 0;
      auto id = memory->remember("corpus", a, {}, std::nullopt);
      ASSERT_TRUE(id) << id.error().message();
      topic_of[*id] = topic.name;
    }
  }
  const Metrics fused = measure(*memory, topic_of, FusionWeights{});
  const Metrics semantic = measure(*memory, topic_of, FusionWeights{1, 0, 0, 0});
  const Metrics keyword = measure(*memory, topic_of, FusionWeights{0.1f, 0.8f, 0, 0.1f});
  std::printf("recall@10 / MRR: default %.3f / %.3f, semantic-only %.3f / %.3f, keyword-heavy %.3f / %.3f\n",
              fused.recall_at_10, fused.mrr, semantic.recall_at_10, semantic.mrr, keyword.recall_at_10, keyword.mrr);
  // Every query names words of its topic, so the first hit is on topic for
  // the fused and the keyword-led rankings.
  EXPECT_EQ(fused.mrr, 1.0);
  EXPECT_EQ(keyword.mrr, 1.0);
  // Case-sensitive hashed words make the semantic signal alone weaker, and
  // fusion must not fall below it.
  EXPECT_GE(fused.mrr, semantic.mrr);
  EXPECT_GE(fused.recall_at_10, semantic.recall_at_10);
  EXPECT_GT(fused.recall_at_10, 0.5);
}

}  // namespace
}  // namespace roz::mem::test
