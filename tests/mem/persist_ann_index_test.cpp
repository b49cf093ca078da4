#include "mem/persist_ann_index.h"

#include <gtest/gtest.h>

#include "mem/region_attachment.h"
#include "sealed_region_fixture.h"

namespace roz::mem::test {
namespace {

class PersistAnnIndexTest : public SealedRegionTest {};

TEST_F(PersistAnnIndexTest, PersistingTwiceLeavesOneBoundSegmentUnderAFreshKey) {
  auto first = persist_ann_index(*memory, "VAULT");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->n, 12u);
  EXPECT_EQ(first->dim, 8u);
  EXPECT_EQ(first->metric_tag, 2u);
  EXPECT_EQ(first->chunk_count, 1u);
  const auto region = std::to_string(handle().region_id);
  EXPECT_EQ(binding_rows(), "annseg_gen:" + region + ";annseg_id:" + region + ";annseg_slot:" + region);
  auto sql_connection = sql::Connection::open(db);
  ASSERT_TRUE(sql_connection);
  auto old_binding = read_sealed_segment_binding(*sql_connection, handle().region_id);
  ASSERT_TRUE(old_binding && *old_binding);
  // The id came from the atom sequence: the next atom gets a later one.
  EXPECT_GT(add("a", "after the persist"), (*old_binding)->id);

  auto second = persist_ann_index(*memory, "vault");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->n, 13u);
  EXPECT_NE(second->segment_b3, first->segment_b3);
  auto third = persist_ann_index(*memory, "vault");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->content_fingerprint, second->content_fingerprint);
  EXPECT_NE(third->segment_b3, second->segment_b3);
  EXPECT_NE(third->content_fingerprint, first->content_fingerprint);

  EXPECT_EQ(binding_rows(), "annseg_gen:" + region + ";annseg_id:" + region + ";annseg_slot:" + region);
  auto state = sealed_segment_table_state(*db, segment_table());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, SegmentTableState::Complete);
  // The first segment's key is erased.
  const std::uint32_t slots[] = {(*old_binding)->slot};
  auto records = db->key_stores().read_atom_slots(slots);
  ASSERT_TRUE(records);
  const core::KeyRecord& old = records->front();
  EXPECT_FALSE(old.state == core::SlotState::Live && old.id == static_cast<std::uint64_t>((*old_binding)->id) &&
               old.gen == static_cast<std::uint64_t>((*old_binding)->gen));
}

TEST_F(PersistAnnIndexTest, ARegionWithoutLiveAtomsHasNothingToPersistAndKeepsItsSegment) {
  ASSERT_TRUE(persist_ann_index(*memory, "vault"));
  const std::string before = binding_rows();
  for (std::int64_t id : ids) tombstone(atom_binding(id));
  auto again = persist_ann_index(*memory, "vault");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "nothing to persist: the sealed region has no live atoms");
  EXPECT_EQ(binding_rows(), before);
  auto state = sealed_segment_table_state(*db, segment_table());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, SegmentTableState::Complete);
}

TEST_F(PersistAnnIndexTest, APlaintextRegionPersistsTheSqlSegmentAndWritesNoBinding) {
  ASSERT_TRUE(memory->create_region("open", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
  for (int i = 0; i < 5; ++i) {
    AtomInput a;
    a.kind = "fact";
    a.text = "plain " + std::to_string(i);
    ASSERT_TRUE(memory->remember("open", a, {}, std::nullopt));
  }
  auto manifest = persist_ann_index(*memory, "open");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->n, 5u);
  EXPECT_EQ(manifest->dim, 8u);
  EXPECT_EQ(manifest->metric_tag, 2u);
  EXPECT_EQ(binding_rows(), "");

  auto missing = persist_ann_index(*memory, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<MemoryError::RegionNotFound>()) << missing.error().message();
}

// Flushed access statistics rewrite atom rows but no indexed value, so the
// persisted segment still serves after a reopen; a changed vector does not.
TEST_F(PersistAnnIndexTest, APlaintextSegmentOutlivesStatisticsButNotAChangedVector) {
  const auto embedder = std::make_shared<MockEmbedder>(8, Metric::Cosine);
  ASSERT_TRUE(memory->create_region("open", embedder));
  std::vector<std::int64_t> added;
  for (int i = 0; i < 5; ++i) {
    AtomInput a;
    a.kind = "fact";
    a.text = "plain " + std::to_string(i);
    auto id = memory->remember("open", a, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    added.push_back(*id);
  }
  auto manifest = persist_ann_index(*memory, "open");
  ASSERT_TRUE(manifest) << manifest.error().message();
  RecallQuery query;
  query.text = "plain 1";
  query.k = 2;
  ASSERT_TRUE(memory->recall("open", query));
  ASSERT_TRUE(memory->flush_access_stats());
  const std::string table = "memory_atoms_d8_cosine";
  ASSERT_EQ(rows(db, "SELECT SUM(access_count) FROM " + table), "Integer(2)");
  memory.reset();
  db.reset();
  db = reopen_file_database(true);
  ASSERT_TRUE(db);
  memory = open(db);
  ASSERT_TRUE(attach_existing_region(*memory, "open", embedder));
  // How the index that served the recall was obtained.
  const auto served_by = [&]() -> std::string {
    auto recalled = memory->recall("open", query);
    if (!recalled) return recalled.error().message();
    auto c = sql::Connection::open(db);
    auto status = c->ann_cache_status(table, "embedding");
    if (!status || !*status) return "no index";
    if (const auto* loaded = std::get_if<sql::AnnCacheEntry::Loaded>(&(*status)->source)) {
      return loaded->segment_b3 == manifest->segment_b3 ? "segment" : "another segment";
    }
    return "built: " + std::get<sql::AnnCacheEntry::Built>((*status)->source).refusal.value_or("no segment");
  };
  EXPECT_EQ(served_by(), "segment");
  exec(db, "UPDATE " + table + " SET embedding = CAST('[1,0,0,0,0,0,0,0]' AS VECTOR(8)) WHERE id = " +
               std::to_string(added[3]));
  EXPECT_EQ(served_by(), "built: no segment");
}

}  // namespace
}  // namespace roz::mem::test
