#include "mem/recall.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mem/candidates.h"
#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/mmr_select.h"
#include "mem/mock_reranker.h"
#include "mem/read_limits.h"
#include "mem/remember.h"
#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_build_worker.h"
#include "json_fixture.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

const std::vector<std::string> kTexts = {
    "red fox jumps over the lazy dog", "blue whale sings deep songs", "red apple falls from the tree",
    "quick brown fox hides",           "lazy cat sleeps all day",     "red red red paint everywhere",
    "ocean waves and blue sky",        "the dog barks at the fox",
};

class RecallTest : public MemoryTest {
 protected:
  // A region named `name` holding kTexts (ids in order), embedded by the mock.
  std::vector<std::int64_t> fill(Memory& memory, const std::string& name, bool encrypted, Metric metric = Metric::Cosine) {
    auto embedder = std::make_shared<MockEmbedder>(16, metric);
    auto created = encrypted ? memory.create_encrypted_region(name, embedder) : memory.create_region(name, embedder);
    EXPECT_TRUE(created) << created.error().message();
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      AtomInput a;
      a.kind = i % 2 == 0 ? "fact" : "note";
      a.text = kTexts[i];
      a.score = static_cast<float>(i) / 10.0f;
      a.created_at = 1'000'000'000'000 + static_cast<std::int64_t>(i);
      a.payload = parse("{\"n\":" + std::to_string(i % 3) + "}");
      auto id = memory.remember(name, a, {}, std::nullopt);
      EXPECT_TRUE(id) << id.error().message();
      ids.push_back(id ? *id : -1);
    }
    return ids;
  }

  static RecallQuery text_query(std::string text, std::uint64_t k = 3) {
    RecallQuery q;
    q.text = std::move(text);
    q.k = k;
    q.as_of_micros = 1'000'000'000'000;
    return q;
  }

  static std::vector<std::int64_t> ids(const Result<std::vector<AtomHit>>& hits) {
    std::vector<std::int64_t> out;
    if (!hits) {
      ADD_FAILURE() << hits.error().message();
      return out;
    }
    for (const AtomHit& h : *hits) out.push_back(h.id);
    return out;
  }
};

TEST_F(RecallTest, PlaintextAndEncryptedRegionsRankAlike) {
  auto db = file_database(true);
  auto memory = open(db);
  const auto plain = fill(*memory, "plain", false);
  const auto sealed = fill(*memory, "sealed", true);
  for (const char* text : {"red fox", "lazy dog", "blue ocean sky", "nothing matches here"}) {
    const auto a = ids(memory->recall("plain", text_query(text, 5)));
    const auto b = ids(memory->recall("sealed", text_query(text, 5)));
    ASSERT_EQ(a.size(), 5u) << text;
    ASSERT_EQ(b.size(), a.size()) << text;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i] - plain.front(), b[i] - sealed.front()) << text << " at " << i;
    }
  }
  auto hits = memory->recall("SEALED", text_query("red fox", 1));
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->front().text, kTexts[static_cast<std::size_t>(ids(memory->recall("plain", text_query("red fox", 1))).front() - plain.front())]);
  EXPECT_TRUE(hits->front().relevance);
  EXPECT_TRUE(hits->front().distance);
}

// A plaintext recall never builds its region's ANN index: the first ones
// rank by the exact scan while the index is built behind them, and rank
// alike once it is in place. Closing the database ends a build in flight,
// so the file opens again at once.
TEST_F(RecallTest, PlaintextRecallBuildsNoIndexAndRanksAlikeOnceItIsBuilt) {
  const sql::AnnBuildCounts at_start = sql::ann_build_counts();
  auto db = file_database(false);
  auto memory = open(db);
  const auto plain = fill(*memory, "plain", false);
  const std::vector<std::string> texts = {"red fox", "lazy dog", "blue ocean sky"};
  std::vector<std::vector<std::int64_t>> scanned;
  for (const std::string& text : texts) scanned.push_back(ids(memory->recall("plain", text_query(text, 5))));
  sql::wait_for_ann_builds(db->shared_state());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ids(memory->recall("plain", text_query(texts[i], 5))), scanned[i]) << texts[i];
  }
  EXPECT_EQ(sql::ann_build_counts().elsewhere, at_start.elsewhere);
  EXPECT_GT(sql::ann_build_counts().on_worker, at_start.on_worker);

  ASSERT_TRUE(memory->forget("plain", std::vector<std::int64_t>{plain[1]}, false));
  const auto after = ids(memory->recall("plain", text_query("blue whale", 8)));
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(std::count(after.begin(), after.end(), plain[1]), 0);
  memory.reset();
  db.reset();
  EXPECT_NE(reopen_file_database(false), nullptr);
}

TEST_F(RecallTest, RequestChecksAndShortcuts) {
  auto memory = open(db_);
  fill(*memory, "notes", false);
  RecallQuery none;
  none.k = 0;
  none.weights.semantic = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(memory->recall("notes", std::move(none))->empty());
  RecallQuery zero;
  zero.k = 0;
  EXPECT_EQ(outcome(memory->recall("missing", std::move(zero))), "region 'missing' not found (call create_region first)");
  EXPECT_EQ(outcome(memory->recall("notes", RecallQuery{})), "recall requires either text or embedding");
  RecallQuery short_vector;
  short_vector.embedding = std::vector<float>(5, 1.0f);
  EXPECT_EQ(outcome(memory->recall("notes", std::move(short_vector))),
            "the query embedding has dim 5, region 'notes' has dim 16");
  RecallQuery nan_vector;
  nan_vector.embedding = std::vector<float>(16, 1.0f);
  (*nan_vector.embedding)[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(outcome(memory->recall("notes", std::move(nan_vector))),
            "query embedding for region 'notes' has a non-finite component at index 2");
  RecallQuery bad_weight = text_query("red");
  bad_weight.weights.keyword = std::numeric_limits<float>::infinity();
  EXPECT_EQ(outcome(memory->recall("notes", std::move(bad_weight))), "recall fusion weight 'keyword' must be finite");
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  EXPECT_EQ(outcome(memory->recall_protected("notes", text_query("red"), true, true, std::nullopt, token)),
            "the operation was cancelled");
}

TEST_F(RecallTest, FiltersOnKindsPayloadAndSupersession) {
  auto db = file_database(true);
  auto memory = open(db);
  for (bool encrypted : {false, true}) {
    const std::string name = encrypted ? "sealed" : "plain";
    const auto atoms = fill(*memory, name, encrypted);
    RecallQuery facts = text_query("red", 100);
    facts.kinds = {"fact"};
    auto fact_hits = memory->recall(name, std::move(facts));
    ASSERT_TRUE(fact_hits);
    EXPECT_FALSE(fact_hits->empty());
    for (const AtomHit& h : *fact_hits) EXPECT_EQ(h.kind, "fact");
    RecallQuery unknown = text_query("red", 100);
    unknown.kinds = {"nope"};
    EXPECT_TRUE(memory->recall(name, std::move(unknown))->empty());
    RecallQuery filtered = text_query("red", 100).with_payload_filter(
        parse(R"({"n":1})"));
    auto fh = memory->recall(name, std::move(filtered));
    EXPECT_EQ(ids(fh).size(), 3u) << name;  // atoms 1, 4, 7

    // Atom 1 supersedes atom 0: 0 leaves the pool unless asked for.
    ASSERT_TRUE(memory->link(name, atoms[1], atoms[0], EdgeKind::Supersedes, 1.0f, std::nullopt));
    const auto all = ids(memory->recall(name, text_query("red", 100)));
    EXPECT_EQ(std::count(all.begin(), all.end(), atoms[0]), 0) << name;
    RecallQuery with = text_query("red", 100);
    with.include_superseded = true;
    const auto kept = ids(memory->recall(name, std::move(with)));
    EXPECT_EQ(std::count(kept.begin(), kept.end(), atoms[0]), 1) << name;
  }
}

TEST_F(RecallTest, CandidateStatementNumbersItsParameters) {
  RegionHandle handle;
  handle.atom_table = "memory_atoms_d4_cosine";
  handle.region_id = 7;
  const float v[] = {1, 0, 0, 0};
  RecallQuery q;
  q.kinds = {"a", "b"};
  q.payload_filter = parse(R"({"x":true})");
  q.k = 2000;
  auto s = plaintext_candidate_statement(handle, q, v, candidate_fetch(q.k), CandidateColumns::RankingWithText);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->text.starts_with("SELECT id, score, created_at, embedding <=> $1, expires_at, text_content FROM "
                                  "memory_atoms_d4_cosine WHERE region_id = $2 AND "))
      << s->text;
  EXPECT_NE(s->text.find("kind IN ($3, $4) AND payload @> CAST($5 AS JSONB) ORDER BY"), std::string::npos) << s->text;
  // Expiry and supersession are checked on the ranked candidates, not in
  // the statement.
  EXPECT_EQ(s->text.find("NOT IN"), std::string::npos) << s->text;
  EXPECT_EQ(s->text.find("expires_at >"), std::string::npos) << s->text;
  EXPECT_TRUE(s->text.ends_with("ORDER BY embedding <=> $1 LIMIT 8000"));
  EXPECT_EQ(s->parameters.size(), 5u);
  EXPECT_EQ(s->parameters[4].as_text(), R"({"x":true})");
  RecallQuery plain;
  auto t = plaintext_candidate_statement(handle, plain, v, candidate_fetch(plain.k), CandidateColumns::Ranking);
  EXPECT_TRUE(t->text.starts_with("SELECT id, score, created_at, embedding <=> $1, expires_at FROM ")) << t->text;
  EXPECT_TRUE(t->text.ends_with("WHERE region_id = $2 ORDER BY embedding <=> $1 LIMIT 4096")) << t->text;
  auto u = plaintext_candidate_statement(handle, plain, v, 64, CandidateColumns::Ids);
  EXPECT_EQ(u->text, "SELECT id FROM memory_atoms_d4_cosine WHERE region_id = $2 ORDER BY embedding <=> $1 LIMIT 64");
}

TEST_F(RecallTest, RerankerRanksTextQueriesOnly) {
  auto db = file_database(true);
  auto memory = open(db);
  for (bool encrypted : {false, true}) {
    const std::string name = encrypted ? "sealed" : "plain";
    const auto atoms = fill(*memory, name, encrypted);
    memory->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::replace());
    // "red" occurs three times in atom 5: the overlap counter ranks it first.
    auto hits = memory->recall(name, text_query("red", 2));
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(hits->front().id, atoms[5]);
    EXPECT_EQ(*hits->front().relevance, 3.0f);
    // With only a vector the fused order stands.
    RecallQuery by_vector;
    by_vector.embedding = MockEmbedder(16, Metric::Cosine).embed(std::vector<std::string>{"red"})->front();
    by_vector.k = 2;
    auto fused = memory->recall(name, std::move(by_vector));
    ASSERT_TRUE(fused);
    EXPECT_LE(*fused->front().relevance, 1.0f);
    memory->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::rrf(0.0f));
    EXPECT_EQ(outcome(memory->recall(name, text_query("red"))),
              "reranker RRF constant must be finite and greater than zero");
    memory->clear_reranker();
  }
}

TEST_F(RecallTest, GraphExpansionAppendsNeighboursByDepth) {
  auto db = file_database(true);
  auto memory = open(db);
  for (bool encrypted : {false, true}) {
    const std::string name = encrypted ? "sealed" : "plain";
    const auto a = fill(*memory, name, encrypted);
    // a5 -> a1 -> a2, a5 -> a3 (depends_on), a1 -> a5 (a cycle back to the seed)
    ASSERT_TRUE(memory->link(name, a[5], a[1], EdgeKind::Refines, 1.0f, std::nullopt));
    ASSERT_TRUE(memory->link(name, a[1], a[2], EdgeKind::Refines, 1.0f, std::nullopt));
    ASSERT_TRUE(memory->link(name, a[5], a[3], EdgeKind::DependsOn, 1.0f, std::nullopt));
    ASSERT_TRUE(memory->link(name, a[1], a[5], EdgeKind::Refines, 1.0f, std::nullopt));
    RecallQuery q = text_query("red red red paint everywhere", 1);
    q.graph_expand = GraphExpand{{}, 2, 10000};
    auto hits = memory->recall(name, std::move(q));
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(ids(hits), (std::vector<std::int64_t>{a[5], a[1], a[3], a[2]})) << name;
    EXPECT_FALSE((*hits)[0].graph_depth);
    EXPECT_EQ((*hits)[1].graph_depth, 1u);
    EXPECT_EQ((*hits)[3].graph_depth, 2u);
    EXPECT_FALSE((*hits)[3].relevance);
    EXPECT_EQ((*hits)[3].text, kTexts[2]);
    RecallQuery only = text_query("red red red paint everywhere", 1);
    only.graph_expand = GraphExpand{{EdgeKind::DependsOn}, 5, 10000};
    EXPECT_EQ(ids(memory->recall(name, std::move(only))), (std::vector<std::int64_t>{a[5], a[3]}));
    RecallQuery capped = text_query("red red red paint everywhere", 1);
    capped.graph_expand = GraphExpand{{}, 1, 1};
    auto capped_hits = memory->recall(name, std::move(capped));
    EXPECT_EQ(outcome(capped_hits), "graph expansion exceeds the work limit of 1");
    RecallQuery too_many = text_query("red", 1);
    too_many.graph_expand = GraphExpand{{}, 1, 100001};
    EXPECT_EQ(outcome(memory->recall(name, std::move(too_many))), "graph expansion exceeds the work limit of 100000");
  }
}

TEST_F(RecallTest, AccessLogAndResultLimit) {
  auto memory = open(db_);
  const auto atoms = fill(*memory, "notes", false);
  auto hits = memory->recall("notes", text_query("red fox", 3));
  ASSERT_TRUE(hits);
  const std::int64_t region = memory->attached_region("notes")->region_id;
  for (const AtomHit& h : *hits) EXPECT_EQ(memory->access_log().entry(region, h.id)->count, 1u);
  EXPECT_FALSE(memory->recall_protected("notes", text_query("red fox", 3), false, false, std::nullopt, nullptr)->empty());
  EXPECT_EQ(memory->access_log().entry(region, hits->front().id)->count, 1u);  // not recorded

  // Each hit costs its kind, text and payload: the third does not fit.
  std::uint64_t two = 0;
  for (int i = 0; i < 2; ++i) two += (*hits)[i].kind.size() + (*hits)[i].text.size() + read_limits::json_cost((*hits)[i].payload, 1000);
  auto scope = std::make_shared<ReadLimitScope>(two + 5, 1000);
  read_limits::ScopeGuard guard(ReadLimitKind::Result, scope);
  EXPECT_EQ(memory->recall("notes", text_query("red fox", 3)).error().kind(), MemoryError::Kind::ReadLimitExceeded);
  EXPECT_EQ(scope->remaining.load(), 5u);
}

TEST_F(RecallTest, MmrPicksRelevantThenDiverse) {
  auto memory = open(db_);
  const auto atoms = fill(*memory, "notes", false);
  fill(*memory, "far", false, Metric::L2);
  RecallQuery q = text_query("red", 8);
  auto relevance_order = recall_mmr(*memory, "notes", text_query("red", 8), MmrRequest{3, 1.0f});
  ASSERT_TRUE(relevance_order) << relevance_order.error().message();
  EXPECT_EQ(relevance_order->size(), 3u);
  auto diverse = recall_mmr(*memory, "notes", std::move(q), MmrRequest{3, 0.0f});
  ASSERT_TRUE(diverse);
  EXPECT_EQ(diverse->front().id, relevance_order->front().id);  // the first pick is the most relevant
  EXPECT_NE((*diverse)[1].id, (*relevance_order)[1].id);
  EXPECT_EQ(outcome(recall_mmr(*memory, "far", text_query("red", 8), MmrRequest{3, 0.5f})),
            "MMR recall currently requires a cosine region");
  EXPECT_EQ(outcome(recall_mmr(*memory, "notes", text_query("red", 4097), MmrRequest{3, 0.5f})),
            "MMR candidate count exceeds the work limit of 4096");
  RecallQuery graph = text_query("red", 8);
  graph.graph_expand = GraphExpand{{}, 1, 10};
  EXPECT_EQ(outcome(recall_mmr(*memory, "notes", std::move(graph), MmrRequest{3, 0.5f})),
            "MMR recall does not support graph expansion");
  EXPECT_TRUE(preflight_mmr(*memory, "notes", 4, 20, 0.5f));
  EXPECT_EQ(outcome(preflight_mmr(*memory, "far", 4, 20, 0.5f)), "MMR recall currently requires a cosine region");
}

TEST_F(RecallTest, MmrOnAnEncryptedRegionPicksAsOnAPlaintextOne) {
  core::DatabaseBuilder b = roz::test::cheap_builder(dir_.file("mmr.kestrix"));
  b.region_keys = true;
  auto db = std::move(b).create();
  ASSERT_TRUE(db) << db.error().message();
  auto memory = open(*db);
  fill(*memory, "plain", false);
  const auto sealed_atoms = fill(*memory, "sealed", true);
  for (float lambda : {1.0f, 0.5f, 0.0f}) {
    SCOPED_TRACE(lambda);
    const auto plain = ids(recall_mmr(*memory, "plain", text_query("red fox", 8), MmrRequest{4, lambda}));
    const auto sealed = ids(recall_mmr(*memory, "sealed", text_query("red fox", 8), MmrRequest{4, lambda}));
    ASSERT_EQ(plain.size(), 4u);
    ASSERT_EQ(sealed.size(), plain.size());
    // The same texts in the same order: the ids differ by the first id.
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(sealed[i] - sealed_atoms[0], plain[i] - 1);
  }

  // A candidate whose key is gone fails the liveness check.
  auto handle = memory->attached_region("sealed");
  ASSERT_TRUE(handle);
  const std::int64_t victim = sealed_atoms[2];
  auto c = sql::Connection::open(*db);
  const sql::Value parameters[] = {sql::Value::integer(victim)};
  auto r = c->query("SELECT key_slot, key_gen FROM memory_atoms_d16_cosine_enc WHERE id = $1", parameters);
  ASSERT_TRUE(r && r->rows.size() == 1);
  const core::AtomBinding binding{static_cast<std::uint64_t>(victim), static_cast<std::uint32_t>(r->rows[0][0].as_integer()),
                                  static_cast<std::uint64_t>(r->rows[0][1].as_integer())};
  core::KeyChangeContext context;
  ASSERT_TRUE((*db)->key_stores().tombstone_atom_keys(context, std::span(&binding, 1)));
  std::vector<ProtectedHit> hits;
  for (std::int64_t id : {sealed_atoms[0], victim}) {
    AtomHit h;
    h.id = id;
    hits.emplace_back(std::move(h));
  }
  const std::vector<float> query(16, 0.25f);
  auto picked = select_mmr(*memory, "sealed", *handle, std::move(hits), 0.5f, query, 2, nullptr);
  ASSERT_FALSE(picked);
  EXPECT_TRUE(picked.error().is<MemoryError::AtomNotLive>()) << picked.error().message();
}

}  // namespace
}  // namespace roz::mem::test
