#include "mem/reembed.h"

#include <functional>

#include "atom_fixture.h"
#include "mem/evolve.h"
#include "mem/reembed_mark.h"
#include "mem/region_attachment.h"

namespace roz::mem::test {
namespace {

// Vectors from the text's length; `during` runs inside each call (its
// number counted from 1) to cancel, fail or change the region meanwhile.
class ScriptedEmbedder : public Embedder {
 public:
  ScriptedEmbedder(std::size_t dim, std::string model) : dim_(dim), model_(std::move(model)) {}
  std::size_t dim() const override { return dim_; }
  Metric metric() const override { return Metric::Cosine; }
  std::string_view model_id() const override { return model_; }
  EmbedResult embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) override {
    ++calls;
    batches.push_back(texts.size());
    if (during) {
      if (auto failed = during(calls)) return std::unexpected(*failed);
    }
    if (buffer::is_cancelled(token)) return std::unexpected(EmbedError::interrupted());
    std::vector<std::vector<float>> out;
    for (const std::string& text : texts) {
      std::vector<float> v(dim_, 0.25f);
      v[0] = static_cast<float>(text.size());
      out.push_back(std::move(v));
    }
    if (short_by_one && !out.empty()) out.pop_back();
    return out;
  }

  std::function<std::optional<EmbedError>(int)> during;
  bool short_by_one = false;
  int calls = 0;
  std::vector<std::size_t> batches;

 private:
  std::size_t dim_;
  std::string model_;
};

std::string report_text(const Result<ReembedReport>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->atoms_migrated) + " " + r->model_id;
}

class ReembedTest : public AtomRegionTest {
 protected:
  std::vector<std::int64_t> fill(std::size_t n) {
    std::vector<AtomFields> atoms;
    for (std::size_t i = 0; i < n; ++i) atoms.push_back({.text = "atom " + std::to_string(i)});
    return add(atoms);
  }
  std::string metadata() { return rows(db, "SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE name = 'r'"); }
  std::string provenance() { return rows(db, "SELECT model_id, embedding_dim FROM memory_regions WHERE name = 'r'"); }
  std::int64_t done_through() {
    auto c = open_connection(db);
    auto mark = load_reembed_mark(*c, memory->attached_region("r")->region_id);
    return mark && *mark ? (*mark)->done_through : -1;
  }
  std::string count(const std::string& t) { return rows(db, "SELECT COUNT(*) FROM " + t); }
  std::shared_ptr<buffer::CancelToken> token = std::make_shared<buffer::CancelToken>();
};

INSTANTIATE_TEST_SUITE_P(Regions, ReembedTest, ::testing::Bool());

// Pages of 256, 256 and 88; a cancel during the second page keeps the
// first with its mark, and the retry resumes there and finishes: the
// provenance switches and the mark is cleared.
TEST_P(ReembedTest, CancelledRunResumesToTheEnd) {
  const auto ids = fill(600);
  auto e = std::make_shared<ScriptedEmbedder>(4, "model-two");
  db->set_cancel(token);
  e->during = [&](int call) -> std::optional<EmbedError> {
    if (call == 2) token->cancel();
    return std::nullopt;
  };
  EXPECT_EQ(report_text(memory->reembed_region("r", e)), "the operation was cancelled");
  db->set_cancel(nullptr);
  EXPECT_EQ(done_through(), ids[255]);
  EXPECT_EQ(provenance(), "test-model|Integer(4)");
  EXPECT_EQ(outcome(memory->fetch_one("r", ids[0])),
            "region 'r' stopped during re-embedding to 'model-two'; resume reembed_region before using it");
  auto other = std::make_shared<ScriptedEmbedder>(4, "model-three");
  EXPECT_EQ(report_text(memory->reembed_region("r", other)),
            "region 'r' is part-way through a re-embed to model 'model-two' (4 dim, cosine); finish that one before "
            "starting another");
  e->during = nullptr;
  e->batches.clear();
  EXPECT_EQ(report_text(memory->reembed_region("r", e)), "344 model-two");
  EXPECT_EQ(e->batches, (std::vector<std::size_t>{256, 88}));
  EXPECT_EQ(metadata(), "Null");
  EXPECT_EQ(provenance(), "model-two|Integer(4)");
  auto hit = memory->fetch_one("r", ids[599]);
  ASSERT_TRUE(hit && *hit) << outcome(hit);
  EXPECT_EQ((*hit)->text, "atom 599");
  // Done: the same call again changes nothing.
  e->batches.clear();
  EXPECT_EQ(report_text(memory->reembed_region("r", e)), "0 model-two");
  EXPECT_TRUE(e->batches.empty());
}

// A failure between pages leaves the first page and its mark; after a
// restart the same embedder resumes, and a change of dimension moves the
// atoms into the new shape's table.
TEST_P(ReembedTest, RunStoppedBetweenPagesResumesAfterARestart) {
  if (!encrypted()) {
    db = file_database(false);
    memory = open(db);
    ASSERT_TRUE(memory->create_region("r", embedder()));
  }
  const auto ids = fill(300);
  auto e = std::make_shared<ScriptedEmbedder>(8, "model-two");
  e->during = [](int call) -> std::optional<EmbedError> {
    if (call == 2) return EmbedError::backend("boom");
    return std::nullopt;
  };
  EXPECT_EQ(report_text(memory->reembed_region("r", e)), "embedding backend error: boom");
  EXPECT_EQ(done_through(), ids[255]);
  const std::string old_table = table(), new_table = encrypted() ? "memory_atoms_d8_cosine_enc" : "memory_atoms_d8_cosine";
  EXPECT_EQ(count(new_table), "Integer(256)");
  memory.reset();
  db.reset();
  db = reopen_file_database(encrypted());
  ASSERT_TRUE(db);
  memory = open(db);
  e->during = nullptr;
  EXPECT_EQ(report_text(memory->reembed_region("r", e)), "44 model-two");
  EXPECT_EQ(count(new_table), "Integer(300)");
  EXPECT_EQ(count(old_table), "Integer(0)");
  EXPECT_EQ(provenance(), "model-two|Integer(8)");
  EXPECT_EQ(metadata(), "Null");
  if (encrypted()) {
    auto verdicts = memory->verify("r", ids);
    ASSERT_TRUE(verdicts) << verdicts.error().message();
    for (const AtomAttestation& a : *verdicts) EXPECT_EQ(a.verdict, AttestationVerdict::Authentic) << a.atom_id;
  }
}

// A fresh run that fails before its first commit puts the metadata back
// exactly; a textless atom is refused before any embedder call.
TEST_P(ReembedTest, FreshRunsThatFailEarlyLeaveTheRegionIdle) {
  fill(3);
  exec(db, "UPDATE memory_regions SET metadata = '{\"owner\":\"ann\"}'");
  struct Case {
    std::function<void(ScriptedEmbedder&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {[&](ScriptedEmbedder& e) {
         e.during = [&](int) -> std::optional<EmbedError> {
           token->cancel();
           return std::nullopt;
         };
       },
       "the operation was cancelled"},
      {[](ScriptedEmbedder& e) { e.short_by_one = true; }, "embedder returned 2 vectors for 3 atoms"},
      {[&](ScriptedEmbedder& e) {
         e.during = [&](int) -> std::optional<EmbedError> {
           exec(db, "UPDATE memory_regions SET model_id = 'other' WHERE name = 'r'");
           return std::nullopt;
         };
       },
       "region 'r' changed while its re-embedder was running; retry reembed_region"},
  };
  for (const Case& c : cases) {
    auto e = std::make_shared<ScriptedEmbedder>(4, "model-two");
    c.setup(*e);
    db->set_cancel(token);
    EXPECT_EQ(report_text(memory->reembed_region("r", e)), c.expected);
    db->set_cancel(nullptr);
    token = std::make_shared<buffer::CancelToken>();
    EXPECT_EQ(metadata(), "{\"owner\":\"ann\"}");
    exec(db, "UPDATE memory_regions SET model_id = 'test-model' WHERE name = 'r'");
  }
  add({{.text = ""}});
  auto e = std::make_shared<ScriptedEmbedder>(4, "model-two");
  EXPECT_EQ(report_text(memory->reembed_region("r", e)),
            "region 'r' has 1 atom(s) stored with a vector but no text, so no new vector can be computed for them; "
            "re-embedding would leave them on the old model's vectors while reporting the region converted");
  EXPECT_EQ(e->calls, 0);
  EXPECT_EQ(metadata(), "{\"owner\":\"ann\"}");
}

// A crash after the provenance switch leaves a repair mark: the same
// embedder then runs only the repair step and clears it.
TEST_P(ReembedTest, RepairMarkIsFinishedByTheNextCall) {
  fill(2);
  {
    auto c = open_connection(db);
    const std::int64_t region = memory->attached_region("r")->region_id;
    ASSERT_TRUE(record_reembed_provenance(*c, region, ReembedMark{"model-two", "cosine", 4, 0, true}));
  }
  auto e = std::make_shared<ScriptedEmbedder>(4, "model-two");
  EXPECT_EQ(report_text(memory->reembed_region("r", e)), "0 model-two");
  EXPECT_EQ(e->calls, 0);
  EXPECT_EQ(metadata(), "Null");
  EXPECT_TRUE(memory->fetch_one("r", 1)) << "usable again";
}

// The repair step rebuilds the similarity web against the new vectors: the
// neighbour chosen among equal old vectors gives way to the nearest new one.
TEST_P(ReembedTest, RepairStepReweavesTheSimilarityWeb) {
  const auto ids = add({{.text = "aaaaaaaaaa"}, {.text = "a"}, {.text = "aaaaaaaaa"}});
  ASSERT_TRUE(memory->evolve("r", ids[0], 1, 2.0f));
  const auto web = [&] { return rows(db, "SELECT src_id, dst_id FROM memory_similarity_edges"); };
  const auto pair = [](std::int64_t s, std::int64_t d) {
    return "Integer(" + std::to_string(s) + ")|Integer(" + std::to_string(d) + ")";
  };
  EXPECT_EQ(web(), pair(ids[0], ids[1]));
  auto e = std::make_shared<ScriptedEmbedder>(4, "model-two");
  auto report = memory->reembed_region("r", e);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->similarity_edges_rewoven, 1u);
  EXPECT_EQ(report->similarity_edges_cleared, 1u);
  EXPECT_EQ(web(), pair(ids[0], ids[2]));
  EXPECT_EQ(metadata(), "Null");
}

}  // namespace
}  // namespace roz::mem::test
