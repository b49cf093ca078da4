#include "mem/similarity_web.h"

#include "json_fixture.h"
#include "mem/evolve.h"
#include "mem/remember.h"
#include "memory_fixture.h"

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

class ReweaveTest : public MemoryTest {
 protected:
  // Atom 1 is the source; 2 and 3 lie close to it, 4 far away.
  void SetUp() override {
    memory_ = open(db_);
    ASSERT_TRUE(memory_->create_region("notes", embedder()));
    const std::vector<AtomInput> atoms = {note({1, 0, 0, 0}), note({1, 0.1f, 0, 0}), note({1, 0.5f, 0, 0}),
                                          note({0, 1, 0, 0})};
    ASSERT_TRUE(memory_->remember_batch("notes", atoms));
  }
  std::string edges() {
    return rows(db_, "SELECT e.src_id, e.dst_id, ROUND(e.weight, 3), s.dst_id IS NOT NULL FROM memory_edges e LEFT "
                     "JOIN memory_similarity_edges s ON s.src_id = e.src_id AND s.dst_id = e.dst_id WHERE e.kind = "
                     "'similar_to' ORDER BY e.src_id, e.dst_id");
  }
  std::shared_ptr<Memory> memory_;
};

TEST_F(ReweaveTest, RewritesLiveSourcesAndDropsTheWebOfExpiredOnes) {
  EXPECT_EQ(woven(memory_->reweave_similarity_edges("notes", nullptr)), "0 0");
  ASSERT_TRUE(memory_->evolve("notes", 1, 2, 0.5f));
  ASSERT_TRUE(memory_->evolve("notes", 4, 1, 2.0f));
  ASSERT_TRUE(memory_->link("notes", 4, 2, EdgeKind::SimilarTo, 0.25f, std::nullopt));
  const std::string before = edges();
  // Atom 4's one slot goes to its nearest atom, 3; the hand-made edge to 2
  // is neither changed nor counted.
  EXPECT_EQ(woven(memory_->reweave_similarity_edges("Notes", nullptr)), "3 0");
  EXPECT_EQ(edges(), before);
  EXPECT_EQ(before,
            "Integer(1)|Integer(2)|Real(0.995)|Boolean(true);Integer(1)|Integer(3)|Real(0.905)|Boolean(true);"
            "Integer(4)|Integer(2)|Real(0.25)|Boolean(false);Integer(4)|Integer(3)|Real(0.644)|Boolean(true)");
  // A source gone since: its pairs count as cleared, its policy goes, the
  // hand-made edge stays.
  exec(db_, "UPDATE memory_atoms_d4_cosine SET expires_at = 1 WHERE id IN (1, 4)");
  EXPECT_EQ(woven(memory_->reweave_similarity_edges("notes", nullptr)), "0 3");
  EXPECT_EQ(edges(), "Integer(4)|Integer(2)|Real(0.25)|Boolean(false)");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_similarity_policies"), "Integer(0)");
}

TEST_F(ReweaveTest, RefusesAStoredPolicyItCannotRead) {
  const struct {
    const char* change;
    const char* expected;
  } cases[] = {
      {"neighbors = -1", "stored similarity neighbor count is out of range"},
      {"max_distance = 1e300", "stored number is outside the finite f32 range: 1"},
      {"kinds = '{\"a\": 1}'", "stored similarity kind filter is invalid"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(memory_->evolve("notes", 1, 2, 0.5f));
    exec(db_, std::string("UPDATE memory_similarity_policies SET ") + c.change);
    const std::string got = woven(memory_->reweave_similarity_edges("notes", nullptr));
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.change << ": " << got;
  }
  EXPECT_EQ(woven(memory_->reweave_similarity_edges("absent", nullptr)),
            "region 'absent' not found (call create_region first)");
}

}  // namespace
}  // namespace roz::mem::test
