#include "txn/named_tables.h"

#include <gtest/gtest.h>

#include "io/file_header.h"
#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;

// Two distinct names with the same 32-bit table-name hash, found by
// birthday search.
std::pair<std::string, std::string> colliding_names() {
  std::unordered_map<std::uint32_t, std::string> seen;
  for (std::uint64_t i = 0;; ++i) {
    std::string name = "tbl_" + std::to_string(i);
    const std::uint32_t h = io::table_name_hash(bytes_of(name));
    const auto [it, fresh] = seen.try_emplace(h, name);
    if (!fresh) return {it->second, name};
  }
}

TEST(NamedTables, NamesSharingAHashAreRefused) {
  const auto [first, second] = colliding_names();
  const std::uint32_t h = io::table_name_hash(bytes_of(first));
  ASSERT_EQ(h, io::table_name_hash(bytes_of(second)));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#010x", h);
  const std::string message =
      "table name " + second + " collides with existing table " + first + " in commit-slot hash " + hex;

  auto db = test::create_db();
  {
    // In one transaction: the other name is only in the table map.
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of(first)));
    auto r = w.create_table(bytes_of(second));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(w.state(), WriteTxnState::Active);
    test::commit(std::move(w));
  }
  // Committed: found in the catalog, for create and for rename.
  auto w = test::begin_write(*db.manager);
  auto created = w.create_table(bytes_of(second));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), message);
  ASSERT_TRUE(w.create_table(bytes_of("other")));
  auto renamed = w.rename_table(bytes_of("other"), bytes_of(second));
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().is<StorageError::NamedTableHashCollision>());
  // Renaming the table itself to its colliding twin: the old name is
  // excluded from the check.
  EXPECT_TRUE(w.rename_table(bytes_of(first), bytes_of(second)));

  // The collision index of a catalog walk reports either name against the
  // other.
  NameCollisionCollector names;
  names.add(bytes_of(first));
  names.add(bytes_of("unrelated"));
  names.add(bytes_of(second));
  NamedTableCollisionIndex index;
  index.install(names.take_pairs());
  EXPECT_EQ(index.verdict(bytes_of(second)).error().message(), message);
  EXPECT_TRUE(index.verdict(bytes_of(first)).error().is<StorageError::NamedTableHashCollision>());
  EXPECT_TRUE(index.verdict(bytes_of("unrelated")));
}

TEST(NamedTables, DescriptorAndNameText) {
  const TableDescriptor d{0x0102030405060708ull, 0xA1B2C3D4u, 7, 0};
  const auto bytes = d.encode();
  EXPECT_EQ(TableDescriptor::decode(bytes), d);
  EXPECT_FALSE(TableDescriptor::decode(std::span(bytes).first(19)));
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_FALSE(TableDescriptor::decode(longer));

  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  };
  const Case cases[] = {
      {{'a', 'b'}, "ab"},
      {{0xC3, 0xA9}, "\xC3\xA9"},
      {{0xFF, 'x'}, "\xEF\xBF\xBDx"},
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},              // truncated sequence: one replacement
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_text(c.in), c.out);
}

TEST(NamedTables, CatalogReadsAndTheSharedIndex) {
  auto db = test::create_db(SyncMode::Off);
  EXPECT_TRUE(db.manager->read_catalog()->empty());
  EXPECT_TRUE(db.manager->begin_read().table(bytes_of("x")).error().is<StorageError::TableNotFound>());
  {
    auto w = test::begin_write(*db.manager);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.create_table(bytes_of(test::numbered_key("n", i))));
    test::commit(std::move(w));
  }
  EXPECT_EQ(db.manager->read_catalog()->size(), 300u);
  {
    ReadTxn r = db.manager->begin_read();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(r.table(bytes_of(test::numbered_key("n", i))));
  }
  EXPECT_EQ(db.manager->table_index()->size(), NamedTableIndex::kCapacity);
  // A commit that changes only slot entries (off mode, small change)
  // keeps the index; readers see the new root and count through them.
  auto index = db.manager->table_index();
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.insert(bytes_of(test::numbered_key("n", 5)), bytes_of("k"), bytes_of("v")));
    test::commit(std::move(w));
  }
  EXPECT_EQ(db.manager->table_index(), index);
  auto d = db.manager->begin_read().table(bytes_of(test::numbered_key("n", 5)));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->entry_count, 1u);
}

}  // namespace
}  // namespace roz::txn
