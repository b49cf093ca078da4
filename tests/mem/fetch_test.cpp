#include "mem/fetch.h"

#include "atom_fixture.h"
#include "mem/payload_json.h"

namespace roz::mem::test {
namespace {

constexpr std::int64_t kPast = 2'000'000;

TEST_P(AtomRegionTest, FetchListsLiveAtomsAscendingWithCursorAndWindow) {
  add({{.kind = "note", .text = "one", .payload = R"({"tag":"a","n":1})", .created_at = 100},
       {.kind = "note", .text = "two", .payload = R"({"tag":"b"})", .created_at = 200},
       {.kind = "Note", .text = "three", .payload = R"({"tag":"a"})", .created_at = 300},
       {.kind = "note", .text = "gone", .created_at = 400, .expires_at = kPast},
       {.kind = "note", .text = "four", .payload = R"({"tag":"a","n":2})", .created_at = 500}});
  struct Case {
    FetchRequest request;
    std::string ids;
  };
  Case cases[] = {
      {{}, "1,2,3,5"},
      {{.after_id = 1}, "2,3,5"},
      {{.after_id = 5}, ""},
      {{.limit = 2}, "1,2"},
      {{.limit = 2, .newest = true}, "3,5"},
      {{.after_id = 3, .limit = 2, .newest = true}, "5"},
      {{.kind = "note"}, "1,2,5"},
      {{.kind = "NOTE"}, ""},
      {{.payload_filter = parse(R"({"tag":"a"})")}, "1,3,5"},
      {{.payload_filter = parse(R"({"tag":"a"})"), .limit = 1, .newest = true}, "5"},
      {{.created_from = 200, .created_before = 500}, "2,3"},
      {{.limit = 0}, ""},
  };
  for (const Case& c : cases) {
    auto hits = memory->fetch("R", c.request);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(ids_of(*hits), c.ids) << c.ids;
  }
  auto first = memory->fetch("r", {.limit = 1});
  ASSERT_TRUE(first && first->size() == 1);
  const AtomHit& hit = first->front();
  EXPECT_EQ(hit.kind, "note");
  EXPECT_EQ(hit.text, "one");
  EXPECT_TRUE(json_equal(hit.payload, parse(R"({"n":1,"tag":"a"})")));
  EXPECT_EQ(hit.importance, 0.5f);
  EXPECT_EQ(hit.created_at, 100);
  EXPECT_FALSE(hit.expires_at || hit.relevance || hit.distance || hit.graph_depth || hit.immutable);
  EXPECT_EQ(outcome(memory->fetch("missing", {.limit = 0})), "region 'missing' not found (call create_region first)");
}

TEST_P(AtomRegionTest, FetchRefusesWhatTheResultLimitCannotHold) {
  add({{.text = "aaaa"}, {.text = "bbbb"}, {.text = "cccc"}});
  // Each hit costs 4 (kind) + 4 (text) + 20 (null payload) bytes.
  read_limits::ScopeGuard guard(ReadLimitKind::Result, std::make_shared<ReadLimitScope>(60, 100));
  auto hits = memory->fetch("r", {});
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().is<MemoryError::ReadLimitExceeded>()) << hits.error().message();
  // The listing alone charges nothing to it.
  EXPECT_TRUE(memory->list_atoms("r", {}));
}

INSTANTIATE_TEST_SUITE_P(Regions, AtomRegionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

class SealedFetchTest : public AtomRegionTest {};

TEST_P(SealedFetchTest, ForgottenAtomsAreSkippedWithoutUsingTheLimit) {
  std::vector<AtomFields> atoms;
  for (int i = 0; i < 8; ++i) atoms.push_back({.kind = i % 2 ? "odd" : "even", .text = "t" + std::to_string(i)});
  add(atoms);
  for (std::int64_t id : {1, 2, 3, 8}) forget_key(id);
  EXPECT_EQ(ids_of(*memory->fetch("r", {.limit = 2})), "4,5");
  EXPECT_EQ(ids_of(*memory->fetch("r", {.limit = 2, .newest = true})), "6,7");
  EXPECT_EQ(ids_of(*memory->fetch("r", {.kind = "even", .limit = 1})), "5");

  // A blob moved into another row fails to open there.
  exec(db, "UPDATE memory_atoms_d4_cosine_enc SET sealed = (SELECT sealed FROM memory_atoms_d4_cosine_enc WHERE id = 4) "
           "WHERE id = 5");
  EXPECT_EQ(outcome(memory->fetch("r", {})), "region content failed authentication (wrong key or erased region)");
}

INSTANTIATE_TEST_SUITE_P(Regions, SealedFetchTest, ::testing::Values(true),
                         [](const auto&) { return "Encrypted"; });

}  // namespace
}  // namespace roz::mem::test
