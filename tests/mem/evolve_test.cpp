#include "mem/evolve.h"

#include <cmath>
#include <limits>

#include "json_fixture.h"
#include "mem/count.h"
#include "mem/remember.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

AtomInput atom(std::vector<float> embedding, std::optional<std::int64_t> expires_at = std::nullopt) {
  AtomInput a;
  a.kind = "note";
  a.text = "t";
  a.payload = parse("null");
  a.embedding = std::move(embedding);
  a.expires_at = expires_at;
  return a;
}

std::string evolved(const Result<EvolveResult>& r) {
  if (!r) return r.error().message();
  return std::to_string(r->links_added);
}

class EvolveTest : public MemoryTest {
 protected:
  // Atom 1 is the source; 2 and 3 lie close to it, 4 far away.
  void SetUp() override {
    memory_ = open(db_);
    ASSERT_TRUE(memory_->create_region("notes", embedder()));
    const std::vector<AtomInput> atoms = {atom({1, 0, 0, 0}), atom({1, 0.1f, 0, 0}), atom({1, 0.5f, 0, 0}),
                                          atom({0, 1, 0, 0})};
    ASSERT_TRUE(memory_->remember_batch("notes", atoms));
  }
  std::string edges() {
    return rows(db_, "SELECT e.dst_id, ROUND(e.weight, 3), s.dst_id IS NOT NULL FROM memory_edges e LEFT JOIN "
                     "memory_similarity_edges s ON s.src_id = e.src_id AND s.dst_id = e.dst_id WHERE e.src_id = 1 AND "
                     "e.kind = 'similar_to' ORDER BY e.dst_id");
  }
  std::shared_ptr<Memory> memory_;
};

TEST_F(EvolveTest, LinksTheNearestNeighboursAndRecordsThePolicyAndImportance) {
  auto result = memory_->evolve("Notes", 1, 2, 0.5f);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->links_added, 2u);
  EXPECT_NEAR(result->importance, 1.0f, 1e-4f);
  // Cosine distances 0.005 and 0.106: weights 1 / (1 + d).
  EXPECT_EQ(edges(), "Integer(2)|Real(0.995)|Boolean(true);Integer(3)|Real(0.905)|Boolean(true)");
  EXPECT_EQ(rows(db_, "SELECT region_id, src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM "
                      "memory_similarity_policies"),
            "Integer(1)|Integer(1)|Integer(2)|Real(0.5)|[]");
  EXPECT_EQ(rows(db_, "SELECT ROUND(score, 3) FROM memory_atoms_d4_cosine WHERE id = 1"), "Real(1.0)");
  // The same arguments give the same set again.
  EXPECT_EQ(evolved(memory_->evolve("notes", 1, 2, 0.5f)), "2");
  // A ceiling of 0 keeps nothing here; the old managed links go.
  EXPECT_EQ(evolved(memory_->evolve("notes", 1, 5, -0.0f)), "0");
  EXPECT_EQ(edges(), "");
  EXPECT_EQ(rows(db_, "SELECT neighbors, max_distance FROM memory_similarity_policies"), "Integer(5)|Real(-0.0)");
}

TEST_F(EvolveTest, LeavesHandMadeLinksAloneAndDropsManagedOnes) {
  ASSERT_TRUE(memory_->evolve("notes", 1, 3, 2.0f));
  ASSERT_TRUE(memory_->link("notes", 1, 2, EdgeKind::SimilarTo, 0.25f, parse(R"({"by":"hand"})")));
  // Atom 2 keeps its hand-made edge and still takes a slot.
  EXPECT_EQ(evolved(memory_->evolve("notes", 1, 2, 2.0f)), "1");
  EXPECT_EQ(edges(), "Integer(2)|Real(0.25)|Boolean(false);Integer(3)|Real(0.905)|Boolean(true)");
  EXPECT_EQ(evolved(memory_->evolve("notes", 1, 0, 2.0f)), "0");
  EXPECT_EQ(edges(), "Integer(2)|Real(0.25)|Boolean(false)");
  EXPECT_EQ(rows(db_, "SELECT CAST(evidence_ref AS TEXT) FROM memory_edges"), R"({"by":"hand"})");
}

TEST_F(EvolveTest, RefusesABadCeilingFirstAndASourceThatIsNotLive) {
  const float ceilings[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0f};
  for (float ceiling : ceilings) {
    EXPECT_EQ(evolved(memory_->evolve("absent", 1, 2, ceiling)),
              "similarity distance ceiling must be finite and non-negative")
        << ceiling;
  }
  ASSERT_TRUE(memory_->remember("notes", atom({1, 0, 0, 0}, 1), {}, std::nullopt));
  EXPECT_EQ(evolved(memory_->evolve("notes", 5, 2, 1.0f)), "atom 5 is not live in region 'notes'");
  EXPECT_EQ(evolved(memory_->evolve("notes", 99, 2, 1.0f)), "atom 99 is not live in region 'notes'");
  EXPECT_EQ(evolved(memory_->evolve("absent", 1, 2, 1.0f)), "region 'absent' not found (call create_region first)");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_similarity_policies"), "Integer(0)");
}

TEST_F(MemoryTest, EvolveOpensASealedSourceInAnEncryptedRegion) {
  auto db = file_database(true);
  auto memory = open(db);
  ASSERT_TRUE(memory->create_encrypted_region("vault", embedder()));
  const std::vector<AtomInput> atoms = {atom({1, 0, 0, 0}), atom({1, 0.1f, 0, 0}), atom({0, 1, 0, 0})};
  ASSERT_TRUE(memory->remember_batch("vault", atoms));
  EXPECT_EQ(evolved(memory->evolve("vault", 1, 2, 0.5f)), "1");
  EXPECT_EQ(rows(db, "SELECT src_id, dst_id FROM memory_similarity_edges"), "Integer(1)|Integer(2)");
  EXPECT_EQ(rows(db, "SELECT ROUND(score, 3) FROM memory_atoms_d4_cosine_enc WHERE id = 1"), "Real(1.0)");
}

TEST(EvolvedImportance, HalvesEveryThirtyDays) {
  const std::int64_t now = 100LL * 86400 * 1000000;
  const std::int64_t day = 86400LL * 1000000;
  struct Case {
    std::uint64_t access_count;
    std::optional<std::int64_t> created_at;
    float importance;
  };
  const Case cases[] = {
      {0, now, 1.0f},
      {0, now - 30 * day, 0.5f},
      {0, now + day, 1.0f},  // from the future: age 0
      {1, now, 1.0f + std::log(2.0f)},
      {0, std::numeric_limits<std::int64_t>::min(), 0.0f},  // the age saturates
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(evolved_importance(c.access_count, c.created_at, now), c.importance, 1e-4f) << c.access_count;
  }
}

}  // namespace
}  // namespace roz::mem::test
