#include "mem/link.h"

#include <limits>

#include "json_fixture.h"
#include "mem/live_atoms.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

class LinkTest : public MemoryTest {
 protected:
  void SetUp() override {
    memory_ = open(db_);
    ASSERT_TRUE(memory_->create_region("Notes", embedder()));
    // Atoms 1 to 4 are live, 5 has expired.
    std::string values;
    for (int id = 1; id <= 5; ++id) {
      values += (id > 1 ? ", (" : "(") + std::to_string(id) +
                ", 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, " +
                (id == 5 ? "'2000-01-01 00:00:00'" : "NULL") + ")";
    }
    exec(db_, "INSERT INTO memory_atoms_d4_cosine (id, region_id, kind, embedding, payload, created_at, accessed_at, "
              "expires_at) VALUES " + values);
  }

  std::string link(std::int64_t src, std::int64_t dst, EdgeKind kind, float weight = 1.0f,
                   std::optional<JsonValue> evidence = std::nullopt) {
    auto done = memory_->link("notes", src, dst, kind, weight, evidence);
    return done ? "ok" : done.error().message();
  }

  std::string edges() { return rows(db_, "SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM memory_edges ORDER BY src_id, dst_id, kind"); }

  std::shared_ptr<Memory> memory_;
};

TEST_F(LinkTest, SelfLinksAndDeadEnds) {
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(link(2, 2, static_cast<EdgeKind>(k)), "link 2->2 would create a cycle");
  }
  EXPECT_EQ(link(5, 5, EdgeKind::Causes), "atom 5 is not live in region 'notes'");
  EXPECT_EQ(link(9, 5, EdgeKind::Causes), "atom 9 is not live in region 'notes'");
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(outcome(memory_->link("nowhere", 1, 2, EdgeKind::Causes, bad, std::nullopt)), "edge weight must be finite");
  }
  EXPECT_EQ(edges(), "");
}

TEST_F(LinkTest, OrderingKindsStayAcyclic) {
  EXPECT_EQ(link(1, 2, EdgeKind::Supersedes), "ok");
  EXPECT_EQ(link(2, 1, EdgeKind::Supersedes), "link 2->1 would create a cycle");
  EXPECT_EQ(link(2, 1, EdgeKind::DependsOn), "ok");
  EXPECT_EQ(link(2, 1, EdgeKind::Causes), "ok");
  EXPECT_EQ(link(2, 3, EdgeKind::Supersedes), "ok");
  EXPECT_EQ(link(3, 1, EdgeKind::Supersedes), "link 3->1 would create a cycle");
  // Once 2 has expired the path through it no longer counts.
  exec(db_, "UPDATE memory_atoms_d4_cosine SET expires_at = '2000-01-01 00:00:00' WHERE id = 2");
  EXPECT_EQ(link(3, 1, EdgeKind::Supersedes), "ok");
}

TEST_F(LinkTest, RelinkReplacesWeightAndEvidenceAndUnlinkRemoves) {
  EXPECT_EQ(link(1, 2, EdgeKind::Refines, -2.5f, parse(R"({"b":1,"a":"x"})")), "ok");
  EXPECT_EQ(edges(), R"(Integer(1)|Integer(2)|refines|Real(-2.5)|{"a":"x","b":1})");
  EXPECT_EQ(link(1, 2, EdgeKind::Refines, 0.5f), "ok");
  EXPECT_EQ(edges(), "Integer(1)|Integer(2)|refines|Real(0.5)|Null");

  exec(db_, "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (3, 4, 'similar_to')");
  exec(db_, "INSERT INTO memory_similarity_edges VALUES (3, 4), (4, 3)");
  EXPECT_EQ(link(4, 3, EdgeKind::SimilarTo), "ok");
  EXPECT_EQ(rows(db_, "SELECT src_id FROM memory_similarity_edges"), "Integer(3)");
  EXPECT_EQ(*memory_->unlink("NOTES", 3, 4, EdgeKind::SimilarTo), true);
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_similarity_edges"), "Integer(0)");
  EXPECT_EQ(*memory_->unlink("notes", 3, 4, EdgeKind::SimilarTo), false);
  EXPECT_EQ(outcome(memory_->unlink("notes", 1, 5, EdgeKind::Refines)), "atom 5 is not live in region 'notes'");
}

TEST_F(LinkTest, CycleCheckWithinItsBudget) {
  // A chain 1 -> 2 -> 3 -> 4 walks three hops before meeting 1.
  EXPECT_EQ(link(1, 2, EdgeKind::DependsOn), "ok");
  EXPECT_EQ(link(2, 3, EdgeKind::DependsOn), "ok");
  EXPECT_EQ(link(3, 4, EdgeKind::DependsOn), "ok");
  EXPECT_EQ(link(4, 1, EdgeKind::DependsOn), "link 4->1 would create a cycle");
  auto connection = sql::Connection::open(db_);
  auto handle = memory_->attached_region("notes");
  ASSERT_TRUE(handle);
  GraphBudget tight{0, 100, 0, 1};
  const std::int64_t frontier[] = {1};
  const std::unordered_set<std::int64_t> visited{1};
  const EdgeKind kinds[] = {EdgeKind::DependsOn};
  auto one = expand_graph_hop(*memory_, *connection, *handle, frontier, visited, kinds, tight, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::int64_t>{2}));
  const std::int64_t next[] = {2};
  EXPECT_EQ(outcome(expand_graph_hop(*memory_, *connection, *handle, next, visited, kinds, tight, nullptr)),
            "graph expansion exceeds the work limit of 1");
  GraphBudget no_edges{0, 0, 0, 10};
  EXPECT_EQ(outcome(expand_graph_hop(*memory_, *connection, *handle, frontier, visited, kinds, no_edges, nullptr)),
            "graph edge inspection exceeds the work limit of 0");
}

}  // namespace
}  // namespace roz::mem::test
