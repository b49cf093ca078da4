#include "mem/summarize.h"

#include "atom_fixture.h"

namespace roz::mem::test {
namespace {

constexpr std::int64_t kPast = 2'000'000;

std::string kinds_of(const SummaryPage& page) {
  std::string out;
  for (const KindSummary& k : page.kinds) {
    out += (out.empty() ? "" : ";") + k.kind + ":" + std::to_string(k.count) + "@" + std::to_string(k.earliest) + "-" +
           std::to_string(k.latest);
  }
  return out + (page.next_after_kind ? " next " + *page.next_after_kind : "") + " total " + std::to_string(page.total);
}

class SummarizeTest : public AtomRegionTest {};

TEST_P(SummarizeTest, PagesThroughKindsInByteOrder) {
  add({{.kind = "b", .text = "1", .created_at = 300, .score = 0.2f},
       {.kind = "a", .text = "2", .created_at = 200},
       {.kind = "b", .text = "3", .created_at = 100, .score = 0.4f},
       {.kind = "c", .text = "4", .created_at = 400},
       {.kind = "a", .text = "at since", .created_at = 50},
       {.kind = "c", .text = "gone", .created_at = 500, .expires_at = kPast}});
  struct Case {
    std::int64_t since;
    const char* after;  // none when null
    std::uint64_t limit;
    std::string page;
  };
  const Case cases[] = {
      {50, nullptr, 2, "a:1@200-200;b:2@100-300 next b total 4"},
      {50, "b", 2, "c:1@400-400 total 4"},
      {50, nullptr, 3, "a:1@200-200;b:2@100-300;c:1@400-400 total 4"},
      {49, nullptr, 1, "a:2@50-200 next a total 5"},
      {400, nullptr, 4096, " total 0"},
  };
  for (const Case& c : cases) {
    SummaryRequest request{.since_micros = c.since, .limit = c.limit};
    if (c.after != nullptr) request.after_kind = c.after;
    auto page = memory->summarize("R", request);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(kinds_of(*page), c.page);
  }
  auto page = memory->summarize("r", {.since_micros = 0, .limit = 2});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->kinds[1].avg_importance, 0.3f);
  for (std::uint64_t limit : {0u, 4097u}) {
    EXPECT_EQ(outcome(memory->summarize("missing", {.limit = limit})),
              "summary limit must be in 1..=4096, got " + std::to_string(limit));
  }
  if (encrypted()) {
    forget_key(4);
    EXPECT_EQ(kinds_of(*memory->summarize("r", {.since_micros = 50, .limit = 3})), "a:1@200-200;b:2@100-300 total 3");
  }
  read_limits::ScopeGuard guard(ReadLimitKind::Result, std::make_shared<ReadLimitScope>(1, 100));
  EXPECT_TRUE(memory->summarize("r", {.limit = 3}).error().is<MemoryError::ReadLimitExceeded>());
}

TEST_P(SummarizeTest, AWindowOfSeveralScanPagesIsSummarisedWhole) {
  std::vector<AtomFields> atoms(4100, AtomFields{.text = "x"});
  atoms[4099].kind = "late";
  add(atoms);
  EXPECT_EQ(kinds_of(*memory->summarize("r", {.limit = 10})), "late:1@1000000-1000000;note:4099@1000000-1000000 total 4100");
}

INSTANTIATE_TEST_SUITE_P(Regions, SummarizeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem::test
