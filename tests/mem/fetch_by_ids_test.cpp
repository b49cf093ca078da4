#include "mem/fetch_by_ids.h"

#include "atom_fixture.h"

namespace roz::mem::test {
namespace {

constexpr std::int64_t kPast = 2'000'000;

std::string slots_of(const std::vector<std::optional<AtomHit>>& hits) {
  std::string out;
  for (const auto& h : hits) out += (out.empty() ? "" : ",") + (h ? std::to_string(h->id) + ":" + h->text : "-");
  return out;
}

class FetchByIdsTest : public AtomRegionTest {};

TEST_P(FetchByIdsTest, HitsComeInInputOrderWithEmptySlots) {
  const std::int64_t twice[] = {7, 7};
  EXPECT_EQ(outcome(memory->fetch_by_ids("missing", twice)), "atom ids must be unique; duplicate id 7");
  EXPECT_TRUE(memory->fetch_by_ids("missing", {})->empty());

  add({{.text = "one"}, {.text = "two"}, {.text = "old", .expires_at = kPast}, {.text = "four"}});
  auto other = encrypted() ? memory->create_encrypted_region("s", embedder()) : memory->create_region("s", embedder());
  ASSERT_TRUE(other);
  add({{.text = "elsewhere"}}, "s");
  const std::int64_t ids[] = {4, 1, 42, 3, 5, -2};
  auto hits = memory->fetch_by_ids("R", ids);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(slots_of(*hits), "4:four,1:one,-,-,-,-");

  std::vector<std::int64_t> many;
  for (std::int64_t id = 5000; id >= 1; --id) many.push_back(id);
  auto all = memory->fetch_by_ids("r", many);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 5000u);
  EXPECT_EQ((*all)[4996]->id, 4);
  EXPECT_EQ((*all)[4999]->id, 1);
  EXPECT_FALSE((*all)[4997]);
  if (encrypted()) {
    forget_key(1);
    EXPECT_EQ(slots_of(*memory->fetch_by_ids("r", ids)), "4:four,-,-,-,-,-");
  }
}

TEST_P(FetchByIdsTest, ARefusedHitFailsTheWholeCall) {
  add({{.text = "aaaa"}, {.text = "bbbb"}});
  read_limits::ScopeGuard guard(ReadLimitKind::Result, std::make_shared<ReadLimitScope>(40, 100));
  const std::int64_t ids[] = {2, 9, 1};
  auto hits = memory->fetch_by_ids("r", ids);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().is<MemoryError::ReadLimitExceeded>()) << hits.error().message();
}

INSTANTIATE_TEST_SUITE_P(Regions, FetchByIdsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });


}  // namespace
}  // namespace roz::mem::test
