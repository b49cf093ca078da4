#include "mem/sealed_segment_load.h"

#include <gtest/gtest.h>

#include <functional>

#include "mem/persist_ann_index.h"
#include "sealed_region_fixture.h"

namespace roz::mem::test {
namespace {

class SealedSegmentLoadTest : public SealedRegionTest {
 public:
  void SetUp() override {
    SealedRegionTest::SetUp();
    persist();
  }

  // Recalls once from the rebuilt index, persists, and empties the cache.
  void persist() {
    baseline = recall("shared word1");
    ASSERT_FALSE(baseline.empty());
    ASSERT_NE(cache(), nullptr);
    EXPECT_FALSE(cache()->segment_b3);
    auto manifest = persist_ann_index(*memory, region);
    ASSERT_TRUE(manifest) << manifest.error().message();
    segment_b3 = manifest->segment_b3;
    clear_cache();
  }

  std::vector<std::pair<std::int64_t, std::optional<float>>> baseline;
  platform::Blake3Digest segment_b3{};
};

TEST_F(SealedSegmentLoadTest, ALoadedSegmentRanksLikeTheRebuiltIndex) {
  EXPECT_EQ(recall("shared word1"), baseline);
  ASSERT_NE(cache(), nullptr);
  ASSERT_TRUE(cache()->segment_b3);
  EXPECT_EQ(*cache()->segment_b3, segment_b3);
  EXPECT_FALSE(cache()->refusal);
  EXPECT_EQ(cache()->rows.size(), 12u);
  EXPECT_EQ(cache()->kinds.at("b"), 0u);
  EXPECT_EQ(cache()->kinds.at("a"), 1u);

  // Another engine over the same database starts cold and loads it too.
  auto other = open(db);
  ASSERT_TRUE(other->create_encrypted_region(region, std::make_shared<MockEmbedder>(8, Metric::Cosine)));
  memory = other;
  EXPECT_EQ(recall("shared word1"), baseline);
  ASSERT_TRUE(cache() && cache()->segment_b3);
  // A segment that is still good stays bound.
  EXPECT_NE(binding_rows(), "");
}

TEST_F(SealedSegmentLoadTest, ARefusedSegmentIsRetiredAndTheRegionRebuilt) {
  struct Case {
    std::string name;
    std::function<void(SealedSegmentLoadTest&)> damage;
    std::string reason;  // prefix of the refusal
    bool warns;
  };
  const std::vector<Case> cases = {
      {"flipped byte in a data chunk",
       [](SealedSegmentLoadTest& t) {
         auto bytes = t.chunk(1);
         bytes[bytes.size() / 2] ^= 0x01;
         t.put_chunk(1, bytes);
       },
       "authenticated decryption failed", true},
      {"chunk count 0", [](SealedSegmentLoadTest& t) { t.put_chunk(0, {0, 0, 0, 0}); }, "chunk count implausible",
       false},
      {"chunk count 65537", [](SealedSegmentLoadTest& t) { t.put_chunk(0, {1, 0, 1, 0}); }, "chunk count implausible",
       false},
      {"chunk count of 3 bytes", [](SealedSegmentLoadTest& t) { t.put_chunk(0, {1, 0, 0}); }, "chunk count malformed",
       false},
      {"chunk count past the chunks", [](SealedSegmentLoadTest& t) { t.put_chunk(0, {2, 0, 0, 0}); }, "chunk missing",
       false},
      {"segment key erased",
       [](SealedSegmentLoadTest& t) {
         auto c = sql::Connection::open(t.db);
         auto b = read_sealed_segment_binding(*c, t.handle().region_id);
         ASSERT_TRUE(b && *b);
         t.tombstone({static_cast<std::uint64_t>((*b)->id), (*b)->slot, static_cast<std::uint64_t>((*b)->gen)});
       },
       "slot mismatch: state=Tombstone", false},
      {"atom forgotten since", [](SealedSegmentLoadTest& t) { t.tombstone(t.atom_binding(t.ids[5])); },
       "stale: unknown=false fp_match=false filled=11/12", false},
      {"atom remembered since", [](SealedSegmentLoadTest& t) { t.add("a", "late shared word1"); },
       "stale: unknown=true fp_match=false filled=", false},
      {"score changed since",
       [](SealedSegmentLoadTest& t) {
         exec(t.db, "UPDATE " + std::string(kTable) + " SET score = 0.5 WHERE id = " + std::to_string(t.ids[0]));
       },
       "stale: unknown=false fp_match=false filled=12/12", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill_region("vault" + std::to_string(&c - cases.data()));
    persist();
    c.damage(*this);
    clear_cache();
    testing::internal::CaptureStderr();
    const auto hits = recall("shared word1");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.warns ? "kestrix-mem: sealed ANN segment for region " + std::to_string(handle().region_id) +
                                 " failed authenticated decryption (corrupt); rebuilding from scan\n"
                           : "");
    ASSERT_NE(cache(), nullptr);
    EXPECT_FALSE(cache()->segment_b3);
    ASSERT_TRUE(cache()->refusal);
    EXPECT_TRUE(cache()->refusal->starts_with(c.reason)) << *cache()->refusal;
    EXPECT_EQ(binding_rows(), "");
    auto state = sealed_segment_table_state(*db, segment_table());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, SegmentTableState::Absent);
    if (c.reason.starts_with("authenticated") || c.reason.starts_with("chunk") || c.reason.starts_with("slot")) {
      EXPECT_EQ(hits, baseline);
    }
    // The next cold start rebuilds with no refusal: the segment is gone.
    clear_cache();
    recall("shared word1");
    ASSERT_NE(cache(), nullptr);
    EXPECT_FALSE(cache()->refusal);
  }
}

TEST_F(SealedSegmentLoadTest, AnIncompleteBindingIsNoSegment) {
  exec(db, "DELETE FROM memory_meta WHERE key = 'annseg_gen:" + std::to_string(handle().region_id) + "'");
  put_chunk(1, {1, 2, 3});  // never read
  testing::internal::CaptureStderr();
  EXPECT_EQ(recall("shared word1"), baseline);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(cache(), nullptr);
  EXPECT_FALSE(cache()->segment_b3);
  EXPECT_FALSE(cache()->refusal);
}

}  // namespace
}  // namespace roz::mem::test
