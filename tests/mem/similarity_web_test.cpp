#include "mem/similarity_web.h"

#include "atom_fixture.h"
#include "mem/evolve.h"
#include "mem/reembed_mark.h"
#include "mem/remember.h"

namespace roz::mem::test {
namespace {

AtomInput note(std::vector<float> embedding) {
  AtomInput a;
  a.kind = "note";
  a.text = "t";
  a.payload = parse("null");
  a.embedding = std::move(embedding);
  return a;
}

std::string woven(const Result<std::pair<std::uint64_t, std::uint64_t>>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->first) + " " + std::to_string(r->second);
}

// Each case on a plaintext and on an encrypted region "notes".
class ReweaveTest : public AtomRegionTest {
 protected:
  // Atom 1 is the source; 2 and 3 lie close to it, 4 far away.
  void SetUp() override {
    db = encrypted() ? file_database(true) : db_;
    memory = open(db);
    auto made = encrypted() ? memory->create_encrypted_region("notes", embedder())
                            : memory->create_region("notes", embedder());
    ASSERT_TRUE(made) << made.error().message();
    const std::vector<AtomInput> atoms = {note({1, 0, 0, 0}), note({1, 0.1f, 0, 0}), note({1, 0.5f, 0, 0}),
                                          note({0, 1, 0, 0})};
    ASSERT_TRUE(memory->remember_batch("notes", atoms));
  }
  std::string edges() {
    return rows(db, "SELECT e.src_id, e.dst_id, ROUND(e.weight, 3), s.dst_id IS NOT NULL FROM memory_edges e LEFT "
                    "JOIN memory_similarity_edges s ON s.src_id = e.src_id AND s.dst_id = e.dst_id WHERE e.kind = "
                    "'similar_to' ORDER BY e.src_id, e.dst_id");
  }
  Status mark(const ReembedMark& m) {
    auto c = open_connection(db);
    if (!c) return std::unexpected(std::move(c.error()));
    return write_reembed_mark(*c, memory->attached_region("notes")->region_id, m);
  }
};

INSTANTIATE_TEST_SUITE_P(Regions, ReweaveTest, ::testing::Bool());

TEST_P(ReweaveTest, RewritesLiveSourcesAndDropsTheWebOfExpiredOnes) {
  EXPECT_EQ(woven(memory->reweave_similarity_edges("notes", nullptr)), "0 0");
  ASSERT_TRUE(memory->evolve("notes", 1, 2, 0.5f));
  ASSERT_TRUE(memory->evolve("notes", 4, 1, 2.0f));
  ASSERT_TRUE(memory->link("notes", 4, 2, EdgeKind::SimilarTo, 0.25f, std::nullopt));
  const std::string before = edges();
  // Atom 4's one slot goes to its nearest atom, 3; the hand-made edge to 2
  // is neither changed nor counted.
  EXPECT_EQ(woven(memory->reweave_similarity_edges("Notes", nullptr)), "3 0");
  EXPECT_EQ(edges(), before);
  EXPECT_EQ(before,
            "Integer(1)|Integer(2)|Real(0.995)|Boolean(true);Integer(1)|Integer(3)|Real(0.905)|Boolean(true);"
            "Integer(4)|Integer(2)|Real(0.25)|Boolean(false);Integer(4)|Integer(3)|Real(0.644)|Boolean(true)");
  // A source gone since: its pairs count as cleared, its policy goes, the
  // hand-made edge stays.
  exec(db, "UPDATE " + table() + " SET expires_at = 1 WHERE id IN (1, 4)");
  EXPECT_EQ(woven(memory->reweave_similarity_edges("notes", nullptr)), "0 3");
  EXPECT_EQ(edges(), "Integer(4)|Integer(2)|Real(0.25)|Boolean(false)");
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM memory_similarity_policies"), "Integer(0)");
}

TEST_P(ReweaveTest, RefusesAStoredPolicyItCannotRead) {
  const struct {
    const char* change;
    const char* expected;
  } cases[] = {
      {"neighbors = -1", "stored similarity neighbor count is out of range"},
      {"max_distance = 1e300", "stored number is outside the finite f32 range: 1"},
      {"kinds = '{\"a\": 1}'", "stored similarity kind filter is invalid"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(memory->evolve("notes", 1, 2, 0.5f));
    exec(db, std::string("UPDATE memory_similarity_policies SET ") + c.change);
    const std::string got = woven(memory->reweave_similarity_edges("notes", nullptr));
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.change << ": " << got;
  }
  EXPECT_EQ(woven(memory->reweave_similarity_edges("absent", nullptr)),
            "region 'absent' not found (call create_region first)");
}

// Only a repair-phase mark is admitted, and there the neighbours are still
// found (for an encrypted region, in its sealed index) while recall refuses.
TEST_P(ReweaveTest, RunsUnderARepairMarkOnly) {
  ASSERT_TRUE(memory->evolve("notes", 1, 2, 0.5f));
  const std::string refused =
      "region 'notes' stopped during re-embedding to 'test-model'; resume reembed_region before using it";
  ASSERT_TRUE(mark(ReembedMark{"test-model", "cosine", 4, 0, false}));
  EXPECT_EQ(woven(memory->reweave_similarity_edges("notes", nullptr)), refused);
  ASSERT_TRUE(mark(ReembedMark{"test-model", "cosine", 4, 0, true}));
  EXPECT_EQ(woven(memory->reweave_similarity_edges("notes", nullptr)), "2 0");
  EXPECT_EQ(edges(), "Integer(1)|Integer(2)|Real(0.995)|Boolean(true);Integer(1)|Integer(3)|Real(0.905)|Boolean(true)");
  RecallQuery query;
  query.embedding = std::vector<float>{1, 0, 0, 0};
  EXPECT_EQ(outcome(memory->recall("notes", query)), refused);
}

// A sealed atom whose key is gone while its row stays is no longer live:
// as a source it loses its web and policy, as a neighbour it is passed over.
TEST_P(ReweaveTest, AtomsWithoutTheirKeyDropOutOfTheWeb) {
  if (!encrypted()) GTEST_SKIP() << "plaintext atoms have no keys";
  ASSERT_TRUE(memory->evolve("notes", 1, 2, 0.5f));
  ASSERT_TRUE(memory->evolve("notes", 4, 1, 2.0f));
  forget_key(2);
  forget_key(4);
  // 1 -> 2 is replaced by nothing (3 is kept), 4 -> 3 goes with its policy.
  EXPECT_EQ(woven(memory->reweave_similarity_edges("notes", nullptr)), "1 2");
  EXPECT_EQ(edges(), "Integer(1)|Integer(3)|Real(0.905)|Boolean(true)");
  EXPECT_EQ(rows(db, "SELECT src_id FROM memory_similarity_policies"), "Integer(1)");
}

}  // namespace
}  // namespace roz::mem::test
