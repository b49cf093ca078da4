#include "ai/graph_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "ai/evidence.h"
#include "ai/graph_fixture.h"
#include "llm/json_fields.h"

namespace roz::ai {
namespace {

using RecordsTest = test::GraphTest;

TEST_F(RecordsTest, CandidatesAndTracesAreStoredAsSpecified) {
  ASSERT_TRUE(add_candidate(*graph_, "x = 1", 0.75));
  // The engine's score validation decides about a NaN score.
  auto nan = add_candidate(*graph_, "x = 2", std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "atom importance must be finite");
  auto trace = record_llm_call(*graph_, "abc123", "model-a", llm::make_object({{"content", llm::text("hi")}}),
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(trace) << trace.error().message();
  auto priced = record_llm_call(*graph_, "def456", "model-a", sql::json::JsonValue::null(), 0.5,
                                llm::make_object({{"node", llm::text("planner")}}));
  ASSERT_TRUE(priced);
  EXPECT_EQ(rows(db_, "SELECT kind, text_content, CAST(payload AS TEXT), score, immutable FROM "
                      "memory_atoms_d4_cosine WHERE id < 2 ORDER BY id"),
            R"(candidate|x = 1|{"score":0.75}|Real(0.75)|Integer(0))");
  EXPECT_EQ(rows(db_, "SELECT kind, text_content, immutable, payload->>'model_id', CAST(payload->'cost_usd' AS TEXT), "
                      "payload ? 'prompt', CAST(payload->'response' AS TEXT), payload->>'recorded_at_micros' > 0 "
                      "FROM memory_atoms_d4_cosine WHERE id >= 2 ORDER BY id"),
            R"(llm_trace|abc123|Integer(1)|model-a|null|Boolean(false)|{"content":"hi"}|Boolean(true);)"
            R"(llm_trace|def456|Integer(1)|model-a|0.5|Boolean(true)|null|Boolean(true))");
  EXPECT_EQ(edges(), "");
}

TEST_F(RecordsTest, EvidenceAndReflectionsDeriveFromTheirAtom) {
  auto task = add_candidate(*graph_, "anchor", 0.0);
  ASSERT_TRUE(task);
  auto ev = add_evidence(*graph_, Evidence{"run_tests", "3 passed"}, *task);
  ASSERT_TRUE(ev) << ev.error().message();
  auto refl = add_reflection(*graph_, Reflection{"retry smaller", 0.5f}, *task);
  ASSERT_TRUE(refl) << refl.error().message();
  EXPECT_EQ(rows(db_, "SELECT kind, text_content, CAST(payload AS TEXT), score, confidence, immutable FROM "
                      "memory_atoms_d4_cosine WHERE id > 1 ORDER BY id"),
            R"(evidence|3 passed|{"content":"3 passed","source":"run_tests"}|Real(0.0)|Real(1.0)|Integer(0);)"
            R"(reflection|retry smaller|{"confidence":0.5,"insight":"retry smaller"}|Real(0.5)|Real(0.5)|Integer(0))");
  EXPECT_EQ(edges(), "2>1:derived_from 3>1:derived_from");

  // The engine refuses scores it cannot keep; nothing is written then.
  auto bad = add_reflection(*graph_, Reflection{"?", std::numeric_limits<float>::infinity()}, *task);
  ASSERT_FALSE(bad);
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine"), "Integer(3)");
  // So is evidence whose atom is missing: the link fails and takes the
  // atom back with it.
  auto stray = add_evidence(*graph_, Evidence{"s", "c"}, 42);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().message(), "atom 42 is not live in region 'agent'");
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine"), "Integer(3)");
}

TEST_F(RecordsTest, RecallIsLimitedToTheContextKinds) {
  auto task = add_candidate(*graph_, "unit tests pass", 0.0);
  ASSERT_TRUE(task);
  ASSERT_TRUE(add_evidence(*graph_, Evidence{"run_tests", "unit tests pass"}, *task));
  ASSERT_TRUE(add_reflection(*graph_, Reflection{"tests pass now", 0.5f}, *task));
  ASSERT_TRUE(graph_->remember(record_draft("fact", "the sky is blue", sql::json::JsonValue::null())));
  const mem::RecallContext context;
  auto hits = recall_relevant(*graph_, "unit tests pass", 5, context);
  ASSERT_TRUE(hits) << hits.error().message();
  std::vector<std::string> kinds;
  for (const mem::AtomHit& h : *hits) kinds.push_back(h.kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"evidence", "fact", "reflection"})) << "the candidate is not recalled";
  auto one = recall_relevant(*graph_, "unit tests pass", 1, context);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  mem::RecallContext facts;
  facts.kinds = {"fact"};
  auto only = recall_relevant(*graph_, "sky", 5, facts);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(only->front().text, "the sky is blue");
}

}  // namespace
}  // namespace roz::ai
