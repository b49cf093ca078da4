#include "txn/read_txn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "page/branch_node.h"
#include "support/page_fixtures.h"
#include "support/seed.h"
#include "support/txn_fixture.h"
#include "buffer/tree_walk.h"
#include "txn/table_scan.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using test::numbered_key;
using test::text_of;

test::OpenDb filled(int keys, std::size_t value_len = 100, std::size_t key_len = 0) {
  auto db = test::create_db();
  auto w = test::begin_write(*db.manager);
  EXPECT_TRUE(w.create_table(bytes_of("t")));
  for (int i = 0; i < keys; ++i) {
    std::string key = numbered_key("k", i);
    if (key_len > key.size()) key.resize(key_len, '.');
    EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(std::string(value_len, 'a' + i % 26))));
  }
  test::commit(std::move(w));
  return db;
}

TEST(ReadTxn, SnapshotKeepsItsValuesAcrossCommits) {
  auto db = filled(500);
  ReadTxn before = db.manager->begin_read();
  {
    auto w = test::begin_write(*db.manager);
    for (int i = 0; i < 500; i += 3) {
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(numbered_key("k", i)), bytes_of("new")));
    }
    ASSERT_TRUE(w.create_table(bytes_of("u")));
    test::commit(std::move(w));
  }
  ReadTxn after = db.manager->begin_read();
  for (int i = 0; i < 500; ++i) {
    auto old_value = before.get(bytes_of("t"), bytes_of(numbered_key("k", i)));
    ASSERT_TRUE(old_value && *old_value);
    EXPECT_EQ(text_of(**old_value), std::string(100, 'a' + i % 26));
    auto new_value = after.get(bytes_of("t"), bytes_of(numbered_key("k", i)));
    ASSERT_TRUE(new_value && *new_value);
    EXPECT_EQ(text_of(**new_value), i % 3 == 0 ? "new" : std::string(100, 'a' + i % 26));
  }
  EXPECT_TRUE(before.table(bytes_of("u")).error().is<StorageError::TableNotFound>());
  EXPECT_TRUE(after.table(bytes_of("u")));
  EXPECT_FALSE(before.open_table(bytes_of("u")).value());

  // Two readers of one snapshot share a key of the live-reader map.
  const auto readers = db.manager->live_readers();
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers.at(before.snapshot().txn_id), 1u);
  {
    ReadTxn second = db.manager->begin_read();
    EXPECT_EQ(db.manager->live_readers().at(after.snapshot().txn_id), 2u);
  }
  EXPECT_EQ(db.manager->live_readers().at(after.snapshot().txn_id), 1u);
}

// A reader that has ended holds nothing back: the same commits, with or
// without a reader of the current snapshot begun and ended before each,
// reuse the same freed pages and leave files of the same length.
TEST(ReadTxn, AnEndedReaderHoldsNoPagesBack) {
  auto run = [](bool read_between) {
    auto db = filled(400);
    for (int c = 0; c < 12; ++c) {
      if (read_between) {
        ReadTxn r = db.manager->begin_read();
        EXPECT_TRUE(r.get(bytes_of("t"), bytes_of(numbered_key("k", c))));
      }
      auto w = test::begin_write(*db.manager);
      for (int i = 0; i < 400; i += 7) {
        EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of(numbered_key("k", i)), bytes_of(std::string(100, 'z' - c))));
      }
      test::commit(std::move(w));
    }
    EXPECT_TRUE(db.manager->live_readers().empty());
    return db.manager->commit_slot().high_water_mark;
  };
  EXPECT_EQ(run(true), run(false));
}

// Reader threads hold snapshots across several commits of a writer thread,
// with a page cache far smaller than the table: every snapshot shows one
// whole committed state, first read after later commits have freed and
// reused pages, and each reader's snapshots never go backwards.
TEST(ReadTxn, SnapshotsStayWholeWhileCommitsRun) {
  using State = std::map<std::string, std::string>;
  const std::uint64_t seed = test::storage_seed("ReadTxn.SnapshotsStayWholeWhileCommitsRun");
  const int commits = test::rounds(60);
  auto db = test::create_db(SyncMode::Normal, 8);
  std::vector<State> states(static_cast<std::size_t>(commits) + 1);
  states[0] = {{"gen", "0"}};
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("gen"), bytes_of("0")));
    test::commit(std::move(w));
  }
  std::atomic<int> published{0};
  std::thread writer([&] {
    std::mt19937_64 rng(seed);
    for (int c = 1; c <= commits; ++c) {
      State next = states[static_cast<std::size_t>(c) - 1];
      auto w = test::begin_write(*db.manager);
      for (int i = 0; i < 25; ++i) {
        const std::string key = numbered_key("k", static_cast<int>(rng() % 300));
        if (rng() % 5 == 0) {
          ASSERT_TRUE(w.erase(bytes_of("t"), bytes_of(key)));
          next.erase(key);
        } else {
          const std::string value(rng() % 8 == 0 ? 2000 + rng() % 10000 : rng() % 200, static_cast<char>('a' + c % 26));
          ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(value)));
          next[key] = value;
        }
      }
      next["gen"] = std::to_string(c);
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("gen"), bytes_of(next["gen"])));
      states[static_cast<std::size_t>(c)] = std::move(next);
      test::commit(std::move(w));
      published.store(c, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> checked{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (published.load(std::memory_order_acquire) < commits && !::testing::Test::HasFailure()) {
        ReadTxn r = db.manager->begin_read();
        auto gen = r.get(bytes_of("t"), bytes_of("gen"));
        ASSERT_TRUE(gen && *gen);
        const int g = std::stoi(text_of(**gen));
        EXPECT_GE(g, last) << "a later snapshot shows an older state";
        last = g;
        // Hold it while the writer commits twice more.
        while (published.load(std::memory_order_acquire) < std::min(g + 2, commits)) std::this_thread::yield();
        EXPECT_EQ(test::dump_table(r, "t"), states[static_cast<std::size_t>(g)]) << "snapshot of commit " << g;
        checked.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(checked.load(), 0);
  EXPECT_TRUE(db.manager->live_readers().empty());
  EXPECT_EQ(test::dump_table(*db.manager, "t"), states.back());
  test::check_page_accounting(*db.manager);
}

TEST(ReadTxn, PagesThatDoNotFitTheSnapshotAreRefused) {
  auto db = filled(300);
  const auto image = db.io->current_image();
  auto fresh = test::reopen_db(image);
  ReadTxn r = fresh.manager->begin_read();
  const CommitSlot& slot = r.snapshot();
  EXPECT_EQ(r.fetch_page(slot.high_water_mark).error().message(),
            StorageError(StorageError::PageOutOfBounds{slot.high_water_mark}).message());
  EXPECT_TRUE(r.fetch_page(slot.high_water_mark - 1));

  // A page of the table rewritten by a transaction newer than the snapshot.
  auto d = r.table(bytes_of("t"));
  ASSERT_TRUE(d);
  const PageId root = d->root;
  ReadTxn snapshot = fresh.manager->begin_read();
  ASSERT_TRUE(snapshot.table(bytes_of("t")));
  test::rewrite_page(*fresh.io, root, [&](page::Page& p) { p.set_txn_id(slot.txn_id + 1); });
  auto got = snapshot.get(bytes_of("t"), bytes_of(numbered_key("k", 1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<StorageError::DatabaseCorrupted>());

  // A frame with a flipped bit fails authentication, not the checksum.
  auto again = test::reopen_db(image);
  ReadTxn checked = again.manager->begin_read();
  auto ok = checked.read_page_checked(root);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->page_id(), root);
  std::array<std::uint8_t, io::kFrameSize> frame;
  ASSERT_TRUE(again.io->read_page(io::frame_offset(root), frame));
  frame[100] ^= 1;
  ASSERT_TRUE(again.io->write_page(io::frame_offset(root), frame));
  EXPECT_TRUE(checked.read_page_checked(root).error().is<StorageError::PageTampered>());
  EXPECT_EQ(again.manager->cached_pages(), 0u);
}

TEST(ReadTxn, PointerLoopIsCaught) {
  // Long keys give a deep tree; a branch below the root is made to point
  // back at the root through its right child.
  auto db = filled(60, 10, 1500);
  ReadTxn probe = db.manager->begin_read();
  const PageId root = probe.table(bytes_of("t"))->root;
  const page::Page* rp = *probe.fetch_page(root);
  ASSERT_EQ(rp->page_type_raw(), static_cast<std::uint16_t>(page::PageType::Branch));
  const PageId right = rp->right_child();
  ASSERT_EQ((*probe.fetch_page(right))->page_type_raw(), static_cast<std::uint16_t>(page::PageType::Branch));
  test::rewrite_page(*db.io, right, [&](page::Page& p) { p.set_right_child(root); });
  auto fresh = test::reopen_db(db.io->current_image());
  ReadTxn r = fresh.manager->begin_read();
  auto got = r.get(bytes_of("t"), bytes_of("zzz"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<StorageError::DatabaseCorrupted>());
  EXPECT_TRUE(r.leaf_pages(bytes_of("t")).error().is<StorageError::DatabaseCorrupted>());
}

TEST(ReadTxn, CancellationAndReadBudget) {
  auto db = filled(10, 50);
  ReadTxn r = db.manager->begin_read();
  auto token = std::make_shared<buffer::CancelToken>();
  r.set_cancel_token(token);
  token->cancel();
  EXPECT_TRUE(r.get(bytes_of("t"), bytes_of(numbered_key("k", 1))).error().is<StorageError::Interrupted>());
  token->reset();
  r.set_read_budget(std::make_shared<ReadBudget>(120, 40));
  auto over = r.get(bytes_of("t"), bytes_of(numbered_key("k", 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "read materialization budget exceeded: value is 50 bytes, per-value limit is 40 bytes, 120 bytes remain");
  EXPECT_EQ(r.read_budget()->remaining(), 120u);
  r.set_read_budget(std::make_shared<ReadBudget>(100, 100));
  EXPECT_TRUE(r.get(bytes_of("t"), bytes_of(numbered_key("k", 1))));
  EXPECT_TRUE(r.get(bytes_of("t"), bytes_of(numbered_key("k", 2))));
  EXPECT_TRUE(r.get(bytes_of("t"), bytes_of(numbered_key("k", 3))).error().is<StorageError::ReadBudgetExceeded>());
  // Missing keys and tombstone-free misses cost nothing.
  EXPECT_TRUE(r.get(bytes_of("t"), bytes_of("absent")));
}

TEST(ReadTxn, TableScanWalksLeavesWithReadAhead) {
  auto db = filled(3000);
  ReadTxn r = db.manager->begin_read();
  const auto leaves = r.leaf_pages(bytes_of("t"));  // also warms the cache
  ASSERT_TRUE(leaves);
  ASSERT_GT(leaves->size(), 40u);
  ReadTxn scan_txn = db.manager->begin_read();
  TableScan scan(scan_txn);
  buffer::TreeWalk walk(scan_txn.table(bytes_of("t"))->root);
  auto fetch = [&](PageId id, std::span<const PageId> pending) { return scan.next_leaf(id, pending); };
  std::vector<PageId> seen;
  std::size_t entries = 0;
  while (true) {
    auto leaf = walk.next(fetch, nullptr);
    ASSERT_TRUE(leaf) << leaf.error().message();
    if (!*leaf) break;
    seen.push_back((*leaf)->page_id());
    entries += (*leaf)->cell_count();
  }
  std::vector<PageId> expected;
  for (const auto& p : *leaves) expected.push_back(p->page_id());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(entries, 3000u);
  EXPECT_EQ(scan_txn.resident(expected[5]), nullptr);  // scans keep no pages
  // Asking out of order drops the read-ahead and still serves the page.
  TableScan again(scan_txn);
  std::vector<PageId> pending(expected.rbegin(), expected.rend() - 1);
  ASSERT_EQ((*again.next_leaf(expected[0], pending))->page_id(), expected[0]);
  ASSERT_EQ((*again.next_leaf(expected[7], {}))->page_id(), expected[7]);
  ASSERT_EQ((*again.next_leaf(expected[1], {}))->page_id(), expected[1]);
}

TEST(ReadTxn, ReadViewSeesTheWritersChanges) {
  auto db = filled(20);
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(numbered_key("k", 3)), bytes_of("changed")));
  ASSERT_TRUE(w.create_table(bytes_of("fresh")));
  ASSERT_TRUE(w.insert(bytes_of("fresh"), bytes_of("k"), bytes_of(std::string(5000, 'x'))));
  ReadTxn view = w.read_view();
  EXPECT_EQ(text_of(**view.get(bytes_of("t"), bytes_of(numbered_key("k", 3)))), "changed");
  EXPECT_EQ(text_of(**view.get(bytes_of("fresh"), bytes_of("k"))), std::string(5000, 'x'));
  ReadTxn plain = db.manager->begin_read();
  EXPECT_EQ(text_of(**plain.get(bytes_of("t"), bytes_of(numbered_key("k", 3)))), std::string(100, 'd'));
  EXPECT_TRUE(plain.table(bytes_of("fresh")).error().is<StorageError::TableNotFound>());
  // A table the writer dropped is gone for its view, although the shared
  // index of the snapshot still knows it.
  ASSERT_TRUE(w.drop_table(bytes_of("t")));
  ReadTxn after_drop = w.read_view();
  EXPECT_TRUE(after_drop.table(bytes_of("t")).error().is<StorageError::TableNotFound>());
}

// A read view keeps the state it was taken in while the writer goes on
// changing the same pages.
TEST(ReadTxn, WriterSnapshotKeepsItsState) {
  auto db = filled(20);
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(numbered_key("k", 3)), bytes_of("first")));
  ReadTxn snapshot = w.read_view();
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(numbered_key("k", 3)), bytes_of("second")));
  ASSERT_TRUE(w.erase(bytes_of("t"), bytes_of(numbered_key("k", 4))));
  EXPECT_EQ(text_of(**snapshot.get(bytes_of("t"), bytes_of(numbered_key("k", 3)))), "first");
  EXPECT_TRUE(snapshot.get(bytes_of("t"), bytes_of(numbered_key("k", 4)))->has_value());
  EXPECT_EQ(text_of(**w.get(bytes_of("t"), bytes_of(numbered_key("k", 3)))), "second");
  EXPECT_FALSE(w.get(bytes_of("t"), bytes_of(numbered_key("k", 4)))->has_value());
}

}  // namespace
}  // namespace roz::txn
