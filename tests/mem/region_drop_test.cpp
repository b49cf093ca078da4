#include "mem/region_drop.h"

#include "atom_fixture.h"
#include "mem/forget.h"
#include "mem/region_attachment.h"

namespace roz::mem::test {
namespace {

class RegionDropTest : public AtomRegionTest {
 protected:
  std::string everything() {
    return rows(db, "SELECT name FROM memory_regions") + " / " + rows(db, "SELECT id FROM " + table()) + " / " +
           rows(db, "SELECT src_id FROM memory_edges") + " / " + rows(db, "SELECT atom_id FROM memory_idempotency");
  }

  // State of the region key slot and of every atom key slot, as text.
  std::string key_states() {
    if (!encrypted()) return "";
    std::string out;
    auto region = rows(db, "SELECT rsk_slot FROM memory_regions WHERE name = 'r'");
    if (!region.empty()) {
      auto record = db->key_stores().read_region_slot(static_cast<std::uint32_t>(std::stoul(region.substr(8))));
      out += record ? std::to_string(static_cast<int>(record->state)) : record.error().message();
    }
    auto c = sql::Connection::open(db);
    auto slots = c->query("SELECT key_slot FROM memory_atoms_d4_cosine_enc ORDER BY id");
    for (const sql::Row& row : slots->rows) {
      const auto slot = static_cast<std::uint32_t>(row[0].as_integer());
      auto records = db->key_stores().read_atom_slots(std::span(&slot, 1));
      out += "," + std::to_string(static_cast<int>(records->front().state));
    }
    return out;
  }

  void fill() {
    add({{.text = "a"}, {.text = "b"}});
    ASSERT_TRUE(memory->link("r", 2, 1, EdgeKind::DerivedFrom, 1.0f, std::nullopt));
    exec(db, "INSERT INTO memory_idempotency VALUES (1, 'k', 'm', 'q', 1)");
  }
};

TEST_P(RegionDropTest, RemovesEverythingAndDetachesEveryEngine) {
  fill();
  auto other = open(db);
  ASSERT_TRUE(attach_existing_region(*other, "R", embedder()));
  EXPECT_TRUE(drop_region(*memory, "nowhere"));
  EXPECT_TRUE(drop_region(*memory, "R"));
  EXPECT_EQ(everything(), " /  /  / ");
  EXPECT_EQ(memory->region_cache().size(), 0u);
  EXPECT_EQ(other->region_cache().size(), 0u);
  EXPECT_EQ(outcome(other->forget("r", std::vector<std::int64_t>{1}, false)),
            "region 'r' not found (call create_region first)");
  auto again = encrypted() ? memory->create_encrypted_region("r", embedder()) : memory->create_region("r", embedder());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2);
}

TEST_P(RegionDropTest, PinsRefuseAndChangeNothing) {
  fill();
  const std::string before = everything() + key_states();
  {
    core::RegionPin pin = db->key_stores().pin_region(1);
    EXPECT_EQ(outcome(drop_region(*memory, "r")), "memory region 1 is in use by another operation");
  }
  if (encrypted()) {
    const std::uint64_t atom[] = {2};
    core::AtomPinSet pin = db->key_stores().pin_atoms(atom);
    EXPECT_EQ(outcome(drop_region(*memory, "r")), "memory atom 2 is in use by an external callback");
  }
  EXPECT_EQ(everything() + key_states(), before);
  EXPECT_EQ(memory->region_cache().size(), 1u);
}

TEST_P(RegionDropTest, SealedKeysGoBeforeAnyRow) {
  if (!encrypted()) GTEST_SKIP() << "a plaintext drop is one transaction";
  fill();
  EXPECT_EQ(key_states(), "1,1,1");
  // Every statement after the keys fails once memory_idempotency is gone.
  exec(db, "DROP TABLE memory_idempotency");
  EXPECT_FALSE(drop_region(*memory, "r"));
  EXPECT_EQ(key_states(), "2,2,2");
  EXPECT_EQ(rows(db, "SELECT id FROM " + table()), "Integer(1);Integer(2)");
  // The next drop accepts the erased region key and finishes.
  ASSERT_TRUE(Memory::open(db));
  EXPECT_TRUE(drop_region(*memory, "r"));
  EXPECT_EQ(everything(), " /  /  / ");
}

TEST_P(RegionDropTest, AStaleKeyGenerationIsRefused) {
  if (!encrypted()) GTEST_SKIP() << "plaintext regions have no key";
  fill();
  exec(db, "UPDATE memory_regions SET rsk_gen = rsk_gen + 5");
  EXPECT_EQ(outcome(drop_region(*memory, "r")), "encrypted region 'r' key generation is stale; refusing to destroy rows");
  exec(db, "UPDATE memory_regions SET rsk_gen = NULL");
  EXPECT_EQ(outcome(drop_region(*memory, "r")), "encrypted region 'r' has no key generation; refusing to destroy it");
  EXPECT_EQ(key_states(), "1,1,1");
}

INSTANTIATE_TEST_SUITE_P(Regions, RegionDropTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem::test
