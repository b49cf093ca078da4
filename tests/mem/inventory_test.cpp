#include "mem/inventory.h"

#include <cstdio>

#include "atom_fixture.h"
#include "mem/reembed_mark.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::mem::test {
namespace {

std::string listing(const Result<std::vector<MemoryRegionInventory>>& r) {
  if (!r) return r.error().message();
  std::string out;
  for (const MemoryRegionInventory& e : *r) {
    if (!out.empty()) out += "\n";
    out += e.region.name + (e.region.encrypted ? "(enc)" : "") + ": " +
           (e.live_atoms ? std::to_string(*e.live_atoms) : "") + (e.unavailable ? *e.unavailable : "");
  }
  return out;
}

class InventoryTest : public MemoryTest {
 protected:
  void add(std::string_view region, std::vector<AtomFields> fields) {
    std::vector<AtomInput> atoms;
    for (const AtomFields& f : fields) atoms.push_back(atom_input(f));
    ASSERT_TRUE(memory->remember_batch(region, atoms));
  }
  void erase_region_key(std::string_view region) {
    auto c = open_connection(db);
    auto row = find_region_row(*c, region);
    ASSERT_TRUE(row && *row);
    SealedSpan span(*db);
    ASSERT_TRUE(db->key_stores().forget_region_key(span.key_context(), *(*row)->rsk_slot,
                                                   static_cast<std::uint64_t>((*row)->id), *(*row)->rsk_gen));
  }
  void reopen(bool region_keys) {
    memory.reset();
    db.reset();
    db = reopen_file_database(region_keys);
    ASSERT_TRUE(db);
  }

  std::shared_ptr<core::Database> db = file_database(true);
  std::shared_ptr<Memory> memory = open(db);
};

TEST_F(InventoryTest, CountsLiveAtomsAndNamesWhatCannotBeCounted) {
  EXPECT_EQ(listing(maintenance_inventory(db)), "");
  for (const char* name : {"b", "a", "ab", "marked"}) ASSERT_TRUE(memory->create_region(name, embedder()));
  for (const char* name : {"sealed", "erased"}) ASSERT_TRUE(memory->create_encrypted_region(name, embedder()));
  // An atom past its expiry does not count; one without an expiry does.
  add("a", {{.text = "x"}, {.text = "y", .expires_at = 5}});
  add("sealed", {{.text = "x"}, {.text = "y"}, {.text = "z", .expires_at = 5}});
  add("erased", {{.text = "x"}});
  erase_region_key("erased");
  {
    auto c = open_connection(db);
    auto row = find_region_row(*c, "marked");
    ASSERT_TRUE(write_reembed_mark(*c, (*row)->id, ReembedMark{"m2", "cosine", 4, 0, false}));
  }
  const std::string expected =
      "a: 1\nab: 0\nb: 0\n"
      "erased(enc): region 'erased' has been forgotten: its content key was cryptographically erased\n"
      "marked: region 'marked' stopped during re-embedding to 'm2'; resume reembed_region before using it\n"
      "sealed(enc): 2";
  EXPECT_EQ(listing(maintenance_inventory(db)), expected);

  const std::string without_store = db->key_stores().region_store_path();
  reopen(false);
  const std::string disabled = MemoryError(MemoryError::from_storage(io::StorageError::RegionKeysDisabled{})).message();
  EXPECT_EQ(listing(maintenance_inventory(db)),
            "a: 1\nab: 0\nb: 0\nerased(enc): " + disabled + "\nmarked: region 'marked' stopped during re-embedding to "
            "'m2'; resume reembed_region before using it\nsealed(enc): " + disabled);

  ASSERT_EQ(std::remove(without_store.c_str()), 0);
  reopen(true);
  const std::string gone = "region '{}' has been forgotten: its content key was cryptographically erased";
  auto listed = maintenance_inventory(db);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ((*listed)[5].unavailable, format_text(gone, "sealed"));
  EXPECT_EQ((*listed)[0].live_atoms, 1u);
}

TEST_F(InventoryTest, CancelledPassReturnsNoList) {
  ASSERT_TRUE(memory->create_region("a", embedder()));
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  db->set_cancel(token);
  EXPECT_EQ(listing(maintenance_inventory(db)), "the operation was cancelled");
  db->set_cancel(nullptr);
}

}  // namespace
}  // namespace roz::mem::test
