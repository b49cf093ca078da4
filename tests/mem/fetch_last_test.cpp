#include "atom_fixture.h"

namespace roz::mem::test {
namespace {

constexpr std::int64_t kPast = 2'000'000;

class FetchLastTest : public AtomRegionTest {};

TEST_P(FetchLastTest, TakesTheHighestLiveIdOfTheKind) {
  add({{.kind = "a", .text = "first", .created_at = 500},
       {.kind = "a", .text = "second", .created_at = 100},
       {.kind = "b", .text = "other"},
       {.kind = "a", .text = "expired", .expires_at = kPast}});
  auto last = memory->fetch_last("R", "a");
  ASSERT_TRUE(last && *last) << outcome(last);
  EXPECT_EQ((*last)->id, 2);
  EXPECT_EQ((*last)->text, "second");
  EXPECT_FALSE(*memory->fetch_last("r", "c"));
  if (encrypted()) {
    forget_key(2);
    EXPECT_EQ((*memory->fetch_last("r", "a"))->id, 1);
    forget_key(1);
    EXPECT_FALSE(*memory->fetch_last("r", "a"));
  }
  read_limits::ScopeGuard guard(ReadLimitKind::Result, std::make_shared<ReadLimitScope>(10, 100));
  EXPECT_TRUE(memory->fetch_last("r", "b").error().is<MemoryError::ReadLimitExceeded>());
}

INSTANTIATE_TEST_SUITE_P(Regions, FetchLastTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem::test
