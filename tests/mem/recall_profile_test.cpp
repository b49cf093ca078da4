#include "mem/recall_profile.h"

#include <limits>

#include "atom_fixture.h"
#include "mem/read_limits.h"

namespace roz::mem::test {
namespace {

class RecallProfileTest : public AtomRegionTest {
 protected:
  // Atoms 1, 2 and 4 are facts (recalled), 3 is not.
  void SetUp() override {
    AtomRegionTest::SetUp();
    add({{.kind = "fact", .text = "a"}, {.kind = "fact", .text = "b"}, {.kind = "other", .text = "c"},
         {.kind = "fact", .text = "d"}});
    link(1, 2, EdgeKind::Causes, R"({"why": "because"})");
    link(2, 4, EdgeKind::SimilarTo);
    link(1, 3, EdgeKind::Refines);
    link(3, 4, EdgeKind::Causes);
  }

  void link(std::int64_t src, std::int64_t dst, EdgeKind kind, std::optional<std::string> evidence = std::nullopt) {
    auto done = memory->link("r", src, dst, kind, 0.5f,
                             evidence ? std::optional<sql::json::JsonValue>(parse(*evidence)) : std::nullopt);
    ASSERT_TRUE(done) << done.error().message();
  }

  Result<RecallProfile> profile(std::uint64_t edge_limit, std::vector<std::string> kinds = {"fact"}) {
    RecallQuery q;
    q.embedding = std::vector<float>{1, 0, 0, 0};
    q.k = 10;
    q.kinds = std::move(kinds);
    return memory->profile("r", std::move(q), edge_limit);
  }

  static std::string edges_of(const RecallProfile& p) {
    std::string out;
    for (const Edge& e : p.edges) {
      out += (out.empty() ? "" : ";") + std::to_string(e.src) + ">" + std::to_string(e.dst) + " " +
             std::string(edge_kind_name(e.kind));
    }
    return out;
  }
};

TEST_P(RecallProfileTest, ReturnsTheEdgesAmongTheRecalledAtomsUpToTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::string edges;
    bool truncated;
  };
  const Case cases[] = {
      {500, "1>2 causes;2>4 similar_to", false},
      {2, "1>2 causes;2>4 similar_to", false},
      {1, "1>2 causes", true},
      {0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto p = profile(c.limit);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->atoms.size(), 3u);
    EXPECT_EQ(edges_of(*p), c.edges);
    EXPECT_EQ(p->edges_truncated, c.truncated);
  }
  auto none = profile(0, {"nothing"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->atoms.empty());
  EXPECT_TRUE(none->edges.empty());
  EXPECT_FALSE(none->edges_truncated);

  auto out_of_range = profile(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "profile edge limit out of range");
}

TEST_P(RecallProfileTest, EvidenceBeyondTheResultLimitFailsTheProfile) {
  // Room for the hits the recall charges, one byte more, and not the evidence.
  std::uint64_t hits_cost = 0;
  {
    auto scope = std::make_shared<ReadLimitScope>(1 << 20, 1 << 20);
    read_limits::ScopeGuard guard(ReadLimitKind::Result, scope);
    auto recalled = memory->recall("r", RecallQuery{.embedding = std::vector<float>{1, 0, 0, 0}, .kinds = {"fact"}});
    ASSERT_TRUE(recalled) << recalled.error().message();
    ASSERT_EQ(recalled->size(), 3u);
    hits_cost = (1 << 20) - scope->remaining.load();
  }
  auto scope = std::make_shared<ReadLimitScope>(hits_cost + 1, 1 << 20);
  read_limits::ScopeGuard guard(ReadLimitKind::Result, scope);
  auto p = profile(500);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is<MemoryError::ReadLimitExceeded>()) << p.error().message();
}

INSTANTIATE_TEST_SUITE_P(Regions, RecallProfileTest, ::testing::Bool());

}  // namespace
}  // namespace roz::mem::test
