#include "mem/candidate_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/read_limits.h"
#include "mem/recall.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "sql/connection/read_budget_scope.h"
#include "sql/executor/ann/ann_build_worker.h"
#include "sql/json/json_render.h"
#include "json_fixture.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

constexpr std::uint64_t kAmple = std::uint64_t{1} << 40;

const char* const kWords[] = {"red", "fox", "blue", "whale", "lazy", "dog", "ocean", "paint", "tree", "song"};

// The read limits of a request (as the MCP server sets them) while alive:
// recalls then gather their pools lean.
class RequestLimits {
 public:
  RequestLimits(std::uint64_t work, std::uint64_t per_item)
      : scope_(std::make_shared<ReadLimitScope>(work, per_item)),
        work_(ReadLimitKind::Materialization, scope_),
        sql_(std::make_shared<txn::ReadBudget>(work, per_item)) {}
  std::uint64_t spent() const { return scope_->total - scope_->remaining.load(); }

 private:
  std::shared_ptr<ReadLimitScope> scope_;
  read_limits::ScopeGuard work_;
  sql::ReadBudgetScope sql_;
};

// A hit as one line, every field a ranking or a caller sees.
std::string line(const AtomHit& h) {
  std::string out = std::to_string(h.id) + "|" + h.kind + "|" + h.text + "|" + sql::json::to_json_text(h.payload) + "|";
  out += h.relevance ? std::to_string(*h.relevance) : "-";
  out += "|";
  out += h.distance ? std::to_string(*h.distance) : "-";
  return out + "|" + std::to_string(h.importance) + "|" + std::to_string(h.created_at);
}

std::vector<std::string> lines(const Result<std::vector<AtomHit>>& hits) {
  std::vector<std::string> out;
  if (!hits) {
    out.push_back("error: " + hits.error().message());
    return out;
  }
  for (const AtomHit& h : *hits) out.push_back(line(h));
  return out;
}

class CandidatePoolTest : public MemoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool encrypted() const { return GetParam(); }

  void SetUp() override {
    db_file_ = file_database(true);
    memory_ = open(db_file_);
    ASSERT_TRUE(memory_);
  }

  void create(const std::string& name, std::size_t dim = 16) {
    auto embedder = std::make_shared<MockEmbedder>(dim, Metric::Cosine);
    auto created = encrypted() ? memory_->create_encrypted_region(name, embedder) : memory_->create_region(name, embedder);
    ASSERT_TRUE(created) << created.error().message();
  }

  // Atoms whose texts, lengths, importance, age and kinds differ, so that
  // every signal of the fusion tells them apart.
  std::vector<std::int64_t> fill_varied(const std::string& name, std::size_t n) {
    create(name);
    std::vector<AtomInput> atoms;
    for (std::size_t i = 0; i < n; ++i) {
      AtomInput a;
      a.kind = i % 3 == 0 ? "fact" : i % 3 == 1 ? "evidence" : "note";
      for (std::size_t w = 0; w <= i % 7; ++w) a.text += std::string(w ? " " : "") + kWords[(i * 7 + w * 3) % 10];
      a.score = static_cast<float>(i % 5) / 4.0f;
      a.created_at = 1'000'000'000'000 + static_cast<std::int64_t>(i) * 3'600'000'000;
      a.payload = parse("{\"n\":" + std::to_string(i % 4) + "}");
      atoms.push_back(std::move(a));
    }
    auto ids = memory_->remember_batch(name, atoms);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : std::vector<std::int64_t>{};
  }

  void wait_for_indexes() {
    sql::wait_for_ann_builds(db_file_->shared_state());
    wait_for_sealed_builds(*db_file_);
  }

  std::shared_ptr<core::Database> db_file_;
  std::shared_ptr<Memory> memory_;
};

RecallQuery query(std::string text, std::uint64_t k) {
  RecallQuery q;
  q.text = std::move(text);
  q.k = k;
  q.as_of_micros = 1'000'200'000'000;
  return q;
}

// A pool gathered lean (under a request's limits: texts counted and let
// go, content read for the chosen only) ranks as one gathered whole, before
// the region's index is built (exact scan) and after it.
TEST_P(CandidatePoolTest, ALeanPoolRanksAsAWholeOne) {
  const auto atoms = fill_varied("r", 90);
  ASSERT_TRUE(memory_->link("r", atoms[4], atoms[1], EdgeKind::Supersedes, 1.0f, std::nullopt));
  struct Case {
    const char* label;
    RecallQuery request;
  };
  const auto cases = [&] {
    std::vector<Case> out;
    out.push_back({"words", query("red fox blue", 12)});
    out.push_back({"no words match", query("zebra", 5)});
    RecallQuery kinds = query("lazy dog", 7);
    kinds.kinds = {"fact", "note"};
    out.push_back({"kinds", std::move(kinds)});
    out.push_back({"payload filter", query("ocean paint", 9).with_payload_filter(parse(R"({"n":2})"))});
    RecallQuery superseded = query("tree song", 90);
    superseded.include_superseded = true;
    out.push_back({"with superseded", std::move(superseded)});
    RecallQuery weights = query("whale", 6);
    weights.weights = FusionWeights{0.1f, 0.7f, 0.1f, 0.1f};
    out.push_back({"weights", std::move(weights)});
    RecallQuery vector_only;
    vector_only.embedding = std::vector<float>(16, 0.25f);
    vector_only.k = 4;
    out.push_back({"embedding only", std::move(vector_only)});
    return out;
  };
  for (const bool indexed : {false, true}) {
    if (indexed) wait_for_indexes();
    for (Case& c : cases()) {
      SCOPED_TRACE(std::string(c.label) + (indexed ? ", indexed" : ", exact"));
      RecallQuery copy = c.request;
      const auto whole = lines(memory_->recall("r", std::move(c.request)));
      ASSERT_FALSE(whole.empty());
      ASSERT_FALSE(whole.front().starts_with("error"));
      const RequestLimits limits(kAmple, kAmple);
      EXPECT_EQ(lines(memory_->recall("r", std::move(copy))), whole);
    }
  }
}

// Supersession is judged on the ranked candidates exactly: an atom leaves
// the pool while an unexpired atom of its own region supersedes it.
TEST_P(CandidatePoolTest, SupersessionIsCheckedOnTheRankedCandidates) {
  const auto atoms = fill_varied("r", 12);
  const auto others = fill_varied("other", 3);
  auto c = sql::Connection::open(db_file_);
  ASSERT_TRUE(c);
  const std::string table = memory_->attached_region("r")->atom_table;
  struct Case {
    const char* label;
    std::int64_t source;
    bool source_expired;
    bool include_superseded;
    bool excluded;
  };
  const Case cases[] = {
      {"a live source of the region", atoms[5], false, false, true},
      {"asked to include it", atoms[5], false, true, false},
      {"an expired source", atoms[6], true, false, false},
      {"a source of another region", others[0], false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::int64_t target = atoms[2];
    ASSERT_TRUE(c->execute("DELETE FROM memory_edges"));
    const sql::Value edge[] = {sql::Value::integer(k.source), sql::Value::integer(target)};
    ASSERT_TRUE(c->execute_params(
        "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ($1, $2, 'supersedes', 1.0)", edge));
    if (k.source_expired) {
      const sql::Value source[] = {sql::Value::integer(k.source)};
      ASSERT_TRUE(c->execute_params("UPDATE " + table + " SET expires_at = 1 WHERE id = $1", source));
    }
    for (const bool lean : {false, true}) {
      RecallQuery q = query("red", 100);
      q.include_superseded = k.include_superseded;
      std::optional<RequestLimits> limits;
      if (lean) limits.emplace(kAmple, kAmple);
      auto hits = memory_->recall("r", std::move(q));
      ASSERT_TRUE(hits) << hits.error().message();
      const bool found = std::any_of(hits->begin(), hits->end(), [&](const AtomHit& h) { return h.id == target; });
      EXPECT_EQ(found, !k.excluded) << (lean ? "lean" : "whole");
    }
  }
}

// The atoms supersession drops from the nearest fetch = 4096 are replaced
// by the next nearest: a pool of 4096 nearest atoms, four of them
// superseded, takes in the four farther ones, which the importance-only
// weights then rank first.
TEST_P(CandidatePoolTest, SupersededCandidatesAreReplacedByFartherAtoms) {
  create("r", 4);
  std::vector<AtomInput> atoms;
  const auto atom = [](std::string kind, std::vector<float> embedding, float score) {
    AtomInput a;
    a.kind = std::move(kind);
    a.text = "x";
    a.embedding = std::move(embedding);
    a.score = score;
    a.payload = sql::json::JsonValue::object();
    return a;
  };
  for (int i = 0; i < 4096; ++i) atoms.push_back(atom("fact", {1.0f, 0.0f, 0.0f, 0.0f}, 0.0f));
  for (int i = 0; i < 4; ++i) atoms.push_back(atom("fact", {0.0f, 1.0f, 0.0f, 0.0f}, 1.0f));
  for (int i = 0; i < 4; ++i) atoms.push_back(atom("note", {0.0f, 0.0f, 1.0f, 0.0f}, 0.0f));
  auto ids = memory_->remember_batch("r", atoms);
  ASSERT_TRUE(ids) << ids.error().message();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(memory_->link("r", (*ids)[4100 + i], (*ids)[10 + i], EdgeKind::Supersedes, 1.0f, std::nullopt));
  }
  const std::vector<std::int64_t> far(ids->begin() + 4096, ids->begin() + 4100);
  for (const bool lean : {false, true}) {
    SCOPED_TRACE(lean ? "lean" : "whole");
    RecallQuery q;
    q.embedding = std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f};
    q.kinds = {"fact"};
    q.k = 4;
    q.weights = FusionWeights{0.0f, 0.0f, 0.0f, 1.0f};
    std::optional<RequestLimits> limits;
    if (lean) limits.emplace(kAmple, kAmple);
    auto hits = memory_->recall("r", std::move(q));
    ASSERT_TRUE(hits) << hits.error().message();
    std::vector<std::int64_t> got;
    for (const AtomHit& h : *hits) got.push_back(h.id);
    EXPECT_EQ(got, far);
  }
}

// What a recall charges to the request's work budget is what it holds: a
// few words per pooled candidate and the content of its hits, not the
// atoms its ranking reads and lets go.
TEST_P(CandidatePoolTest, AWorkBudgetCountsWhatTheRecallHolds) {
  create("r");
  std::vector<AtomInput> atoms;
  for (int i = 0; i < 40; ++i) {
    AtomInput a;
    a.kind = "fact";
    a.text = std::string(kWords[i % 10]) + " " + std::string(20000, 'a' + static_cast<char>(i % 26));
    a.payload = parse("{\"n\":" + std::to_string(i) + "}");
    atoms.push_back(std::move(a));
  }
  ASSERT_TRUE(memory_->remember_batch("r", atoms));
  // 800 KB of atoms through a 256 KiB work budget of 64 KiB items.
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "exact");
    if (indexed) wait_for_indexes();
    const RequestLimits limits(256 * 1024, 64 * 1024);
    auto hits = memory_->recall("r", query("red fox", 3));
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(hits->size(), 3u);
    // The three hits, and under half a kilobyte for each atom ranked and pooled.
    EXPECT_LT(limits.spent(), 3 * 20100 + 40 * 512);
  }
}

// A plaintext ranking holds at most fetch candidates.
class EncryptedCandidatePoolTest : public CandidatePoolTest {};

// A region whose very ranking does not fit the work budget (an encrypted
// region ranked without its index holds a few words per atom) is refused,
// the refusal naming what held the budget, and nothing is left behind: no
// access recorded, no pin held.
TEST_P(EncryptedCandidatePoolTest, ARankingLargerThanTheWorkBudgetIsRefusedAndLeavesNothing) {
  const auto atoms = fill_varied("r", 200);
  const std::int64_t region = memory_->attached_region("r")->region_id;
  {
    const RequestLimits limits(4096, 4096);
    auto hits = memory_->recall("r", query("red", 3));
    ASSERT_FALSE(hits);
    const auto* limit = hits.error().get_if<MemoryError::ReadLimitExceeded>();
    ASSERT_NE(limit, nullptr) << hits.error().message();
    // A few words for each atom ranked before the budget of 4096 bytes ran out.
    EXPECT_GT(limit->ranked_atoms, 4096 / 256);
    EXPECT_LT(limit->ranked_atoms, 4096 / 32);
  }
  for (const std::int64_t id : atoms) EXPECT_FALSE(memory_->access_log().entry(region, id)) << id;
  ASSERT_TRUE(memory_->forget("r", std::vector<std::int64_t>{atoms[0]}, false));
  auto after = memory_->recall("r", query("red", 3));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Regions, CandidatePoolTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });
INSTANTIATE_TEST_SUITE_P(Regions, EncryptedCandidatePoolTest, ::testing::Values(true),
                         [](const auto&) { return "Encrypted"; });

}  // namespace
}  // namespace roz::mem::test
