#include "txn/compaction.h"

#include <gtest/gtest.h>

#include <random>

#include "io/frame.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "support/hooked_io.h"
#include "support/page_fixtures.h"
#include "support/page_surgery.h"
#include "support/sample_db.h"
#include "support/seed.h"
#include "txn/backup.h"
#include "txn/integrity/check.h"

namespace roz::txn {
namespace {

using io::PageId;
using io::StorageError;
using page::Page;
using test::bytes_of;

// The copy opened with the source's keys, checked clean.
test::OpenDb open_checked(test::HookedIo& dest) {
  auto copy = test::reopen_db(dest.image());
  auto report = integrity::check(*copy.manager, nullptr, std::nullopt);
  EXPECT_TRUE(report.has_value());
  if (report) {
    EXPECT_TRUE(report->ok()) << (report->findings.empty() ? "" : report->findings[0].message());
  }
  return copy;
}

TEST(Compaction, CopiesExactlyTheLivePagesDenselyRenumbered) {
  for (const SyncMode mode : {SyncMode::Normal, SyncMode::Off}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto s = test::make_sample_db(mode);
    TxnManager& m = *s.db.manager;
    const io::CommitSlot source = m.commit_slot();
    const std::size_t n = test::live_pages(m) - test::pending_free_chain_pages(m);
    ASSERT_LT(n + 10, source.high_water_mark);  // many pages wait on the pending-free chain

    test::HookedIo dest;
    ASSERT_TRUE(test::compact(m, dest));
    const auto image = dest.image();
    EXPECT_EQ(image.size(), io::frame_offset(static_cast<PageId>(n)));
    const auto header = test::read_header(dest);
    EXPECT_EQ(test::read_slot_bytes(dest, 0), test::read_slot_bytes(dest, 1));
    EXPECT_EQ(header.selector, 0);
    EXPECT_EQ(header.file_id, test::read_header(*s.db.io).file_id);
    const io::CommitSlot& slot = header.slots[0];
    EXPECT_EQ(slot.format, io::SlotFormat::V1);
    EXPECT_EQ(slot.txn_id, source.txn_id);
    EXPECT_EQ(slot.root, 0u);
    EXPECT_EQ(slot.total_pages, n);
    EXPECT_EQ(slot.high_water_mark, n);
    EXPECT_EQ(slot.pending_free_head, io::kInvalidPageId);
    EXPECT_EQ(slot.key_check_value, source.key_check_value);
    EXPECT_EQ(slot.page_tag_domain, source.page_tag_domain);
    EXPECT_EQ(slot.entry_count, source.entry_count);
    ASSERT_EQ(slot.named_tables.size(), source.named_tables.size());
    for (const auto& e : slot.named_tables) {
      // Every table is in the catalog, whose descriptor now carries it.
      EXPECT_EQ(e.root, 0u);
      EXPECT_EQ(e.depth, 0u);
      EXPECT_FALSE(e.stale());
    }

    auto copy = open_checked(dest);
    EXPECT_EQ(test::read_contents(*copy.manager, s.contents), s.contents);
    EXPECT_EQ(test::check_page_accounting(*copy.manager), 0u);
    ReadTxn r = copy.manager->begin_read();
    auto node = r.get_default(bytes_of("__kestrix_node_id"));
    ASSERT_TRUE(node && *node);
    EXPECT_EQ(**node, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

TEST(Compaction, SlotOnlyTablesKeepTheirEntryAndSevenEntriesStayLegacy) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "V1");
    auto s = test::make_sample_db();
    // An old generation of alpha, kept intact by a reader while alpha is
    // rebuilt in new pages, becomes a table the catalog does not list:
    // only a slot entry names it.
    ReadTxn old = s.db.manager->begin_read();
    const auto before = *old.table(bytes_of("alpha"));
    {
      auto w = test::begin_write(*s.db.manager);
      ASSERT_TRUE(w.clear_table(bytes_of("alpha")));
      for (const auto& [k, v] : s.contents["alpha"]) ASSERT_TRUE(w.insert(bytes_of("alpha"), bytes_of(k), bytes_of(v)));
      test::commit(std::move(w));
    }
    auto header = test::read_header(*s.db.io);
    io::CommitSlot& active = header.slots[header.selector & 1];
    constexpr std::uint32_t kOnlyInSlot = 0xABCD0001;
    active.named_tables.push_back({before.entry_count, kOnlyInSlot, before.root, before.tree_depth});
    if (legacy) {
      while (active.named_tables.size() < 7) {
        active.named_tables.push_back({0, 0xABCD0100 + static_cast<std::uint32_t>(active.named_tables.size()), 0, 0});
      }
      active.format = io::SlotFormat::Legacy;
      active.tag = {};
      header.v1_required = 0;
    } else {
      ASSERT_LE(active.named_tables.size(), 6u);
      s.db.manager->seal_slot(active);
    }
    test::write_header(*s.db.io, header);
    auto source = test::reopen_db(s.db.io->current_image());

    test::HookedIo dest;
    ASSERT_TRUE(test::compact(*source.manager, dest));
    const io::CommitSlot slot = test::read_header(dest).slots[0];
    EXPECT_EQ(slot.format, legacy ? io::SlotFormat::Legacy : io::SlotFormat::V1);
    const auto only = std::find_if(slot.named_tables.begin(), slot.named_tables.end(),
                                   [](const io::NamedTableEntry& e) { return e.name_hash == kOnlyInSlot; });
    ASSERT_NE(only, slot.named_tables.end());
    EXPECT_NE(only->root, 0u);
    EXPECT_EQ(only->depth, before.tree_depth);
    EXPECT_EQ(only->count(), before.entry_count);
    // Legacy slots cannot carry the flag.
    EXPECT_EQ(only->stale(), !legacy);
    auto copy = open_checked(dest);
    EXPECT_EQ(test::read_contents(*copy.manager, s.contents), s.contents);
  }
}

TEST(Compaction, ChainWithoutStoredDigestGetsTheComputedOne) {
  auto s = test::make_sample_db();
  const PageId head = test::blob_head(*s.db.io, *s.db.manager, 3);
  const Page before = test::plain_page(*s.db.io, head);
  test::reencrypt_page(*s.db.io, head, [](Page& p) { p.set_page_hash(std::array<std::uint8_t, 28>{}); });
  test::HookedIo dest;
  ASSERT_TRUE(test::compact(*s.db.manager, dest));
  auto copy = open_checked(dest);
  const PageId copied = test::blob_head(dest, *copy.manager, 3);
  const Page after = test::plain_page(dest, copied);
  EXPECT_TRUE(std::equal(after.page_hash().begin(), after.page_hash().end(), before.page_hash().begin()));
  EXPECT_EQ(test::read_contents(*copy.manager, s.contents), s.contents);
}

TEST(Compaction, RefusesDamageAndWriters) {
  {
    auto s = test::make_sample_db();
    auto w = test::begin_write(*s.db.manager);
    test::HookedIo dest;
    auto r = test::compact(*s.db.manager, dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StorageError::WriteTransactionActive>());
    EXPECT_EQ(dest.writes(), 0u);
  }
  {
    // While the copy runs, no writer begins; afterwards one does.
    auto s = test::make_sample_db();
    TxnManager& m = *s.db.manager;
    test::HookedIo dest;
    int refused = 0;
    dest.on_write = [&] {
      auto w = m.begin_write();
      refused += !w && w.error().is<StorageError::WriteTransactionActive>();
    };
    ASSERT_TRUE(test::compact(m, dest));
    EXPECT_EQ(refused, static_cast<int>(dest.writes()) - 1);  // set_len is not hooked
    EXPECT_TRUE(m.begin_write().has_value());
  }
  {
    // Two slot entries with one hash and trees: refused before any page
    // is read.
    auto s = test::make_sample_db();
    auto header = test::read_header(*s.db.io);
    io::CommitSlot& active = header.slots[header.selector & 1];
    ASSERT_GE(active.named_tables.size(), 1u);
    active.named_tables.push_back(active.named_tables[0]);
    s.db.manager->seal_slot(active);
    test::write_header(*s.db.io, header);
    auto reopened = test::reopen_db(s.db.io->current_image());
    auto* io = reopened.io;
    io->arm({test::FaultInjectingIo::Op::Write, test::FaultInjectingIo::Effect::Fail, 1000000});
    test::HookedIo dest;
    auto r = test::compact(*reopened.manager, dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StorageError::DatabaseCorrupted>());
    EXPECT_EQ(dest.writes(), 0u);
  }

  struct Case {
    const char* name;
    std::function<PageId(test::SampleDb&)> target;
  };
  const Case tampered[] = {
      {"a branch", [](test::SampleDb& s) { return test::table_root(*s.db.manager, "alpha"); }},
      {"a leaf", [](test::SampleDb& s) { return test::table_root(*s.db.manager, "blob"); }},
      {"an overflow page",
       [](test::SampleDb& s) {
         return page::overflow::next_page(test::plain_page(*s.db.io, test::blob_head(*s.db.io, *s.db.manager, 4)));
       }},
      {"the catalog", [](test::SampleDb& s) { return s.db.manager->commit_slot().catalog_root; }},
  };
  for (const auto& c : tampered) {
    SCOPED_TRACE(c.name);
    auto s = test::make_sample_db();
    const PageId target = c.target(s);
    test::flip_frame_bit(*s.db.io, target);
    test::HookedIo dest;
    auto r = test::compact(*s.db.manager, dest);
    ASSERT_FALSE(r);
    const auto* e = r.error().get_if<StorageError::PageTampered>();
    ASSERT_NE(e, nullptr) << r.error().diagnostic();
    EXPECT_EQ(e->page, target);
    EXPECT_TRUE(s.db.manager->begin_write().has_value());
  }
  {
    // Pages on the pending-free chain are never read by a compaction.
    auto s = test::make_sample_db();
    test::flip_frame_bit(*s.db.io, s.db.manager->commit_slot().pending_free_head);
    test::HookedIo dest;
    ASSERT_TRUE(test::compact(*s.db.manager, dest));
    open_checked(dest);
  }
}

// Random tables, values of every size and deletes over several commits,
// with a reader sometimes holding old pages: the check finds nothing, and
// both copies read back equal and check clean.
TEST(Compaction, RandomDatabasesCopyAndCheckClean) {
  std::mt19937_64 rng(test::storage_seed("RandomDatabasesCopyAndCheckClean"));
  for (int round = 0; round < test::rounds(8); ++round) {
    SCOPED_TRACE(round);
    const SyncMode mode = rng() % 3 == 0 ? SyncMode::Off : SyncMode::Normal;
    auto db = test::create_db(mode);
    TxnManager& m = *db.manager;
    test::TableContents model;
    std::optional<ReadTxn> held;
    for (int commit = 0; commit < 6; ++commit) {
      auto w = test::begin_write(m);
      for (int op = 0; op < 300; ++op) {
        const std::string table = "t" + std::to_string(rng() % 4);
        if (!model.contains(table)) {
          ASSERT_TRUE(w.create_table(bytes_of(table)));
          model[table];
        }
        auto& rows = model[table];
        const std::string key = test::numbered_key("k", static_cast<std::uint32_t>(rng() % 500));
        if (rng() % 4 == 0) {
          ASSERT_TRUE(w.erase(bytes_of(table), bytes_of(key)));
          rows.erase(key);
          continue;
        }
        const std::size_t len = rng() % 10 == 0 ? rng() % 30000 : rng() % 200;
        const std::string value(len, static_cast<char>('a' + rng() % 26));
        ASSERT_TRUE(w.insert(bytes_of(table), bytes_of(key), bytes_of(value)));
        rows[key] = value;
      }
      test::commit(std::move(w));
      if (rng() % 2 == 0) {
        held.reset();
        held.emplace(m.begin_read());
      }
    }
    auto report = integrity::check(m, nullptr, std::nullopt);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok()) << (report->findings.empty() ? "" : report->findings[0].message());

    test::HookedIo compacted;
    ASSERT_TRUE(test::compact(m, compacted));
    test::HookedIo backed_up;
    auto backed = test::backup(m, backed_up);
    ASSERT_TRUE(backed) << backed.error().diagnostic() << " mode " << static_cast<int>(mode);
    for (test::HookedIo* copy : {&compacted, &backed_up}) {
      auto opened = open_checked(*copy);
      EXPECT_EQ(test::read_contents(*opened.manager, model), model);
    }
    held.reset();
  }
}

}  // namespace
}  // namespace roz::txn
