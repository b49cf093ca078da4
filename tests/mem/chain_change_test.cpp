#include "mem/chain_change.h"

#include <functional>

#include "json_fixture.h"
#include "mem/forget.h"
#include "mem/idempotency.h"
#include "mem/remember.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

AtomInput note(std::string text) {
  AtomInput a;
  a.kind = "note";
  a.text = std::move(text);
  a.payload = parse("{}");
  return a;
}

TEST_F(MemoryTest, WritesThatCanChangeAChainMarkItUntilTheirCommitIsSeen) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("notes", embedder()));
  ASSERT_TRUE(memory->create_region("other", embedder()));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(memory->remember("notes", note("a"), {}, std::nullopt));
  const std::int64_t notes = memory->attached_region("notes")->region_id;
  const std::int64_t other = memory->attached_region("other")->region_id;
  struct Case {
    const char* what;
    std::function<bool()> write;
    bool supersession;
    bool deletion;
  };
  const std::int64_t first[] = {1};
  const std::int64_t second[] = {2};
  const Case cases[] = {
      {"a plain remember", [&] { return memory->remember("notes", note("b"), {}, std::nullopt).has_value(); }, false,
       false},
      {"a derived_from link",
       [&] { return memory->link("notes", 3, 1, EdgeKind::DerivedFrom, 1.0f, std::nullopt).has_value(); }, false,
       false},
      {"a payload update", [&] { return memory->update_atom_payload("notes", 3, parse(R"({"x":1})")).has_value(); },
       false, false},
      {"a supersedes link",
       [&] { return memory->link("notes", 4, 3, EdgeKind::Supersedes, 1.0f, std::nullopt).has_value(); }, true,
       false},
      {"a supersedes unlink", [&] { return memory->unlink("notes", 4, 3, EdgeKind::Supersedes).has_value(); }, true,
       false},
      {"a remember superseding a source",
       [&] { return memory->remember("notes", note("c"), first, std::nullopt, EdgeKind::Supersedes).has_value(); },
       true, false},
      {"a forget", [&] { return memory->forget("notes", second, false).has_value(); }, false, true},
      {"an eviction", [&] { return memory->evict("notes", EvictLru{0.5f}).has_value(); }, false, true},
      {"a keyed remember that replaces its atom",
       [&] {
         return memory->remember_replacing_keyed("notes", note("d"), "k").has_value() &&
                memory->remember_replacing_keyed("notes", note("e"), "k").has_value();
       },
       false, true},
  };
  for (const Case& c : cases) {
    // A judgement whose reads began before the write may have missed it.
    const std::uint64_t before = chain_read_generation(*db_);
    ASSERT_TRUE(c.write()) << c.what;
    EXPECT_EQ(chain_changed_since(*db_, notes, ChainChange::Supersession, before), c.supersession) << c.what;
    EXPECT_EQ(chain_changed_since(*db_, notes, ChainChange::Deletion, before), c.deletion) << c.what;
    // Another region's judgements stand.
    EXPECT_FALSE(chain_changed_since(*db_, other, ChainChange::Supersession, before)) << c.what;
    EXPECT_FALSE(chain_changed_since(*db_, other, ChainChange::Deletion, before)) << c.what;
    // One whose reads began after its commit saw it.
    const std::uint64_t after = chain_read_generation(*db_);
    EXPECT_FALSE(chain_changed_since(*db_, notes, ChainChange::Supersession, after)) << c.what;
    EXPECT_FALSE(chain_changed_since(*db_, notes, ChainChange::Deletion, after)) << c.what;
  }
}

}  // namespace
}  // namespace roz::mem::test
