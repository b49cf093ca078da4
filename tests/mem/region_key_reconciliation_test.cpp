#include "mem/region_key_reconciliation.h"

#include <filesystem>

#include "memory_fixture.h"
#include "platform/random.h"
#include "support/fault_injecting_fs.h"

namespace roz::mem::test {
namespace {

class RegionKeyReconciliationTest : public MemoryTest {
 protected:
  // A database with the encrypted region "r" (id 1, key in slot 0).
  std::shared_ptr<core::Database> sealed_database(core::FileSystem* fs = nullptr) {
    core::DatabaseBuilder b = roz::test::cheap_builder(dir_.file("k" + std::to_string(++made_) + ".kestrix"));
    b.region_keys = true;
    b.file_system = fs;
    auto db = std::move(b).create();
    EXPECT_TRUE(db) << db.error().message();
    auto memory = Memory::open(*db);
    EXPECT_TRUE(memory && (*memory)->create_encrypted_region("r", embedder()));
    return *db;
  }

  // A live region key slot for `region_id` that no row names.
  static std::uint32_t leak_slot(core::Database& db, std::uint64_t region_id) {
    platform::SecretKey key;
    platform::random_bytes(key.mutable_bytes());
    auto wrapped = db.key_stores().wrap_region_key(key.bytes());
    EXPECT_TRUE(wrapped);
    auto slot = db.key_stores().allocate_region_key(region_id, *wrapped);
    EXPECT_TRUE(slot) << slot.error().message();
    return slot ? slot->first : 0;
  }

  static std::string state(core::Database& db, std::uint32_t slot) {
    auto record = db.key_stores().read_region_slot(slot);
    if (!record) return record.error().message();
    return record->state == core::SlotState::Live        ? "live"
           : record->state == core::SlotState::Tombstone ? "gone"
                                                         : "free";
  }

  int made_ = 0;
};

TEST_F(RegionKeyReconciliationTest, OnlyKeysWithoutAnOwnerRowAreErased) {
  auto db = sealed_database();
  // A crashed creation of region 7, and a second key of region 1 whose row
  // holds its live key in slot 0.
  const std::uint32_t orphan = leak_slot(*db, 7);
  const std::uint32_t extra = leak_slot(*db, 1);
  ASSERT_TRUE(Memory::open(db));
  EXPECT_EQ(state(*db, 0) + " " + state(*db, orphan) + " " + state(*db, extra), "live gone gone");
  // A second run changes nothing, and the region still opens.
  auto again = Memory::open(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(state(*db, 0) + " " + state(*db, orphan) + " " + state(*db, extra), "live gone gone");
  EXPECT_TRUE((*again)->create_encrypted_region("r", embedder()));
}

TEST_F(RegionKeyReconciliationTest, ADisagreeingOrDamagedRowRefusesTheOpenAndErasesNothing) {
  struct Case {
    std::string damage;
    std::string outcome;
  };
  // "{store} " stands for "region key store {path} does not match the
  // database: slot 0 holds the live key of region 1 at generation 1; ".
  const Case cases[] = {
      {"UPDATE memory_regions SET rsk_gen = rsk_gen + 1",
       "{store} region 1's row names its live key in slot 0 at generation 2"},
      {"UPDATE memory_regions SET rsk_gen = NULL", "{store} region 1's row names no key slot"},
      {"UPDATE memory_regions SET encrypted = 0", "{store} region 1's row is not encrypted"},
      {"UPDATE memory_regions SET rsk_slot = -1", "rsk_slot out of range"},
      {"UPDATE memory_regions SET rsk_gen = -1", "key generation out of range"},
      {"UPDATE memory_regions SET rsk_slot = 5", "{store} region 1's row names its live key in slot 5 at generation 1"},
  };
  for (const Case& c : cases) {
    auto db = sealed_database();
    exec(db, c.damage);
    std::string expected = c.outcome;
    if (expected.starts_with("{store} ")) {
      expected = "region key store " + db->key_stores().region_store_path() +
                 " does not match the database: slot 0 holds the live key of region 1 at generation 1; " +
                 expected.substr(8);
    }
    EXPECT_EQ(outcome(Memory::open(db)), expected) << c.damage;
    EXPECT_EQ(state(*db, 0), "live") << c.damage;
  }
}

TEST_F(RegionKeyReconciliationTest, AMissingOrUnreadableStoreRefusesTheOpen) {
  auto db = sealed_database();
  const std::string store = db->key_stores().region_store_path();
  std::filesystem::rename(store, store + ".away");
  EXPECT_EQ(outcome(Memory::open(db)),
            "encrypted regions exist but the region key store is missing; refusing to open without it");
  std::filesystem::rename(store + ".away", store);
  ASSERT_TRUE(Memory::open(db));
  EXPECT_EQ(state(*db, 0), "live");

  roz::test::FaultInjectingFs fs;
  auto denied = sealed_database(&fs);
  fs.deny(denied->key_stores().region_store_path());
  auto refused = Memory::open(denied);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Permission denied"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace roz::mem::test
