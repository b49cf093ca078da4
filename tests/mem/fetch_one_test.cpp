#include "atom_fixture.h"
#include "mem/count.h"
#include "mem/read_limits.h"

namespace roz::mem::test {
namespace {

constexpr std::int64_t kPast = 2'000'000;

class FetchOneTest : public AtomRegionTest {};

TEST_P(FetchOneTest, ReadsOnlyALiveAtomOfTheRegion) {
  const std::int64_t later = now_micros() + 3'600'000'000;
  add({{.kind = "goal", .text = "ship it", .payload = R"({"p": 1})", .created_at = 700, .score = 0.75f},
       {.text = "gone", .expires_at = kPast},
       {.text = "soon", .expires_at = later}});
  ASSERT_TRUE(encrypted() ? memory->create_encrypted_region("other", embedder()) : memory->create_region("other", embedder()));
  ASSERT_EQ(add({{.text = "elsewhere"}}, "other"), std::vector<std::int64_t>{4});

  auto hit = memory->fetch_one("R", 1);
  ASSERT_TRUE(hit && *hit) << outcome(hit);
  const AtomHit& atom = **hit;
  EXPECT_EQ(atom.id, 1);
  EXPECT_EQ(atom.kind, "goal");
  EXPECT_EQ(atom.text, "ship it");
  EXPECT_EQ(atom.payload, parse(R"({"p": 1})"));
  EXPECT_EQ(atom.importance, 0.75f);
  EXPECT_EQ(atom.created_at, 700);
  EXPECT_FALSE(atom.expires_at);
  EXPECT_FALSE(atom.relevance || atom.distance || atom.graph_depth);
  auto soon = memory->fetch_one("r", 3);
  ASSERT_TRUE(soon && *soon);
  EXPECT_EQ((*soon)->expires_at, later);

  for (std::int64_t absent : {2, 4, 5, -1}) {
    auto none = memory->fetch_one("r", absent);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << absent;
  }
  EXPECT_TRUE(memory->fetch_one("nowhere", 1).error().is<MemoryError::RegionNotFound>());
  if (encrypted()) {
    forget_key(1);
    EXPECT_FALSE(*memory->fetch_one("r", 1));
  } else {
    exec(db, "UPDATE memory_atoms_d4_cosine SET text_content = NULL WHERE id = 1");
    EXPECT_EQ((*memory->fetch_one("r", 1))->text, "");
  }
}

TEST_P(FetchOneTest, RefusalsLeaveNothingBehind) {
  add({{.kind = "note", .text = "a text of some length"}});
  {
    auto scope = std::make_shared<ReadLimitScope>(1000, 10);
    read_limits::ScopeGuard guard(ReadLimitKind::Result, scope);
    EXPECT_TRUE(memory->fetch_one("r", 1).error().is<MemoryError::ReadLimitExceeded>());
    EXPECT_EQ(scope->remaining.load(), 1000u);
  }
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  const core::CancelScope cancel = db->scoped_cancel(token);
  EXPECT_EQ(outcome(memory->fetch_one("r", 1)), "the operation was cancelled");
}

INSTANTIATE_TEST_SUITE_P(Regions, FetchOneTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem::test
