#include "txn/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "io/frame.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "platform/bytes.h"
#include "support/hooked_io.h"
#include "support/page_fixtures.h"
#include "support/page_surgery.h"
#include "support/sample_db.h"
#include "txn/integrity/check.h"
#include "txn/pending_free.h"
#include "txn/writer_turn.h"

namespace roz::txn {
namespace {

using io::PageId;
using io::StorageError;
using page::Page;
using test::bytes_of;

// Cell index of blob value `n` in the one-leaf blob table.
std::size_t blob_cell(const Page& leaf, std::uint32_t n) {
  const auto hit = page::leaf_node::search(leaf, bytes_of(test::numbered_key("b", n)));
  EXPECT_TRUE(hit.found);
  return hit.index;
}

// Rewrites the overflow reference of blob value `n`.
void edit_blob_ref(test::SampleDb& s, std::uint32_t n, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "blob"), [&](Page& p) {
    const std::size_t i = blob_cell(p, n);
    const auto v = page::leaf_node::cell_at(p, i).value;
    std::vector<std::uint8_t> ref(v.begin(), v.end());
    edit(ref);
    const std::vector<std::uint8_t> key(page::leaf_node::cell_at(p, i).key.begin(),
                                        page::leaf_node::cell_at(p, i).key.end());
    ASSERT_TRUE(page::leaf_node::replace_at(p, i, key, page::ValueType::Overflow, ref));
  });
}

std::set<PageId> pending_free_entries(io::StorageIo& io, PageId head) {
  std::set<PageId> out;
  for (PageId p = head; p != io::kInvalidPageId;) {
    const Page body = test::plain_page(io, p);
    const auto n = platform::load_le<std::uint32_t>(body.bytes(), pending_free::kCountOffset);
    for (std::uint32_t i = 0; i < n; ++i) {
      out.insert(platform::load_le<std::uint32_t>(body.bytes(), pending_free::kEntriesOffset + 12 * i));
    }
    p = body.right_child();
  }
  return out;
}

TEST(Backup, CopiesLiveFramesByteForByte) {
  auto s = test::make_sample_db();
  TxnManager& m = *s.db.manager;
  {
    // The last pages written become free: the copy still reaches the
    // high-water mark, with zeros where they were.
    auto w = test::begin_write(m);
    ASSERT_TRUE(w.erase(bytes_of("blob"), bytes_of(test::numbered_key("b", 9))));
    s.contents["blob"].erase(test::numbered_key("b", 9));
    test::commit(std::move(w));
  }
  const io::CommitSlot source = m.commit_slot();
  const auto free = pending_free_entries(*s.db.io, source.pending_free_head);
  test::HookedIo dest;
  ASSERT_TRUE(test::backup(m, dest));

  const auto image = dest.image();
  ASSERT_EQ((image.size() - io::kFileHeaderSize) % io::kFrameSize, 0u);
  const PageId end = static_cast<PageId>((image.size() - io::kFileHeaderSize) / io::kFrameSize);
  EXPECT_EQ(end, source.high_water_mark);
  const auto src = s.db.io->current_image();
  std::size_t live = 0;
  for (PageId id = 0; id < end; ++id) {
    const auto at = static_cast<std::ptrdiff_t>(io::frame_offset(id));
    const bool copied = std::any_of(image.begin() + at, image.begin() + at + io::kFrameSize, [](auto b) { return b; });
    if (free.contains(id)) {
      EXPECT_FALSE(copied) << "free page " << id;
      continue;
    }
    ASSERT_TRUE(copied) << "live page " << id;
    ++live;
    EXPECT_TRUE(std::equal(image.begin() + at, image.begin() + at + io::kFrameSize, src.begin() + at)) << id;
  }
  EXPECT_TRUE(free.contains(end - 1));
  EXPECT_EQ(live, test::live_pages(m));

  const auto header = test::read_header(dest);
  EXPECT_EQ(header.selector, 0);
  const std::size_t active = test::read_header(*s.db.io).selector & 1;
  EXPECT_EQ(test::read_slot_bytes(dest, 0), test::read_slot_bytes(*s.db.io, active));
  EXPECT_EQ(test::read_slot_bytes(dest, 1), test::read_slot_bytes(*s.db.io, active));

  auto copy = test::reopen_db(image);
  EXPECT_EQ(test::read_contents(*copy.manager, s.contents), s.contents);
  auto report = integrity::check(*copy.manager, nullptr, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok());
  EXPECT_EQ(report->pages_checked, live);
}

TEST(Backup, SlotEntrySupersedesALaggingCatalogDescriptor) {
  // Without syncs, commits that keep a table's depth leave its catalog
  // descriptor behind the slot entry; the pages it names are freed and
  // written again for other things.
  auto db = test::create_db(SyncMode::Off);
  TxnManager& m = *db.manager;
  std::map<std::string, std::string> rows;
  const auto lagging_root = [&] {
    auto catalog = m.read_catalog();
    EXPECT_TRUE(catalog && catalog->size() == 1);
    return (*catalog)[0].second.root;
  };
  bool reused = false;
  for (int commit = 0; commit < 12 && !reused; ++commit) {
    auto w = test::begin_write(m);
    if (commit == 0) { ASSERT_TRUE(w.create_table(bytes_of("t"))); }
    // Each commit's first new page is an overflow page.
    const std::string big = "big" + std::to_string(commit);
    if (commit > 0) {
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(big), bytes_of(std::string(3000, 'b'))));
      rows[big] = std::string(3000, 'b');
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::string k = test::numbered_key("k", i);
      const std::string v(10, static_cast<char>('a' + commit));
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(k), bytes_of(v)));
      rows[k] = v;
    }
    test::commit(std::move(w));
    const PageId lagging = lagging_root();
    reused = lagging != test::table_root(m, "t") &&
             test::plain_page(*db.io, lagging).page_type_raw() != static_cast<std::uint16_t>(page::PageType::Leaf);
  }
  ASSERT_TRUE(reused);

  test::HookedIo dest;
  auto r = test::backup(m, dest);
  ASSERT_TRUE(r) << r.error().diagnostic();
  auto copy = test::reopen_db(dest.image());
  EXPECT_EQ(test::dump_table(*copy.manager, "t"), rows);
  auto report = integrity::check(*copy.manager, nullptr, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok());
}

TEST(Backup, ExcludesWriters) {
  auto s = test::make_sample_db();
  TxnManager& m = *s.db.manager;
  {
    auto w = test::begin_write(m);
    test::HookedIo dest;
    auto r = test::backup(m, dest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StorageError::WriteTransactionActive>());
    EXPECT_EQ(dest.writes(), 0u);
  }
  // While the copy runs, a writer that only tries is refused, and one of
  // another thread that waits its turn waits for the copy to end.
  test::HookedIo dest;
  int attempts = 0;
  int refused = 0;
  std::optional<std::thread> waiting;
  bool waiter_wrote = false;
  dest.on_write = [&] {
    auto w = m.begin_write();
    ++attempts;
    refused += !w && w.error().is<StorageError::WriteTransactionActive>();
    if (waiting) return;
    waiting.emplace([&] {
      auto turn = WriterTurn::take(m, nullptr);
      auto w = m.begin_write();
      waiter_wrote = turn && w && *w && WriteTxn::commit(std::move(**w)).has_value();
    });
    while (writer_turn_waiters(m) != 1) std::this_thread::yield();
  };
  ASSERT_TRUE(test::backup(m, dest));
  waiting->join();
  EXPECT_GT(attempts, 0);
  EXPECT_EQ(refused, attempts);
  EXPECT_TRUE(waiter_wrote);
  EXPECT_TRUE(m.begin_write().has_value());
}

struct FailureCase {
  const char* name;
  // Damages the database; returns the error the copy must give.
  std::function<StorageError(test::SampleDb&)> damage;
};

StorageError chain_error(std::string text) { return StorageError::CorruptOverflowChain{std::move(text)}; }

TEST(Backup, DamageFailsTheCopy) {
  const std::vector<FailureCase> cases = {
      {"a tampered branch",
       [](test::SampleDb& s) -> StorageError {
         const PageId p = test::table_root(*s.db.manager, "alpha");
         test::flip_frame_bit(*s.db.io, p);
         return StorageError::PageTampered{p};
       }},
      {"a tampered overflow page",
       [](test::SampleDb& s) -> StorageError {
         const PageId p = page::overflow::next_page(test::plain_page(*s.db.io, test::blob_head(*s.db.io, *s.db.manager, 4)));
         test::flip_frame_bit(*s.db.io, p);
         return StorageError::PageTampered{p};
       }},
      {"a tampered pending-free chain page",
       [](test::SampleDb& s) -> StorageError {
         const PageId p = s.db.manager->commit_slot().pending_free_head;
         test::flip_frame_bit(*s.db.io, p);
         return StorageError::PageTampered{p};
       }},
      {"a stale checksum",
       [](test::SampleDb& s) -> StorageError {
         const PageId p = test::table_root(*s.db.manager, "blob");
         test::reencrypt_page(*s.db.io, p, [](Page& b) { b.bytes()[8100] ^= 1; }, false);
         return StorageError::ChecksumMismatch{p};
       }},
      {"a page naming another id",
       [](test::SampleDb& s) -> StorageError {
         test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "blob"), [](Page& b) { b.set_page_id(b.page_id() + 1); });
         return StorageError::DatabaseCorrupted{};
       }},
      {"an invalid rightmost child",
       [](test::SampleDb& s) -> StorageError {
         test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "alpha"),
                              [](Page& b) { b.set_right_child(io::kInvalidPageId); });
         return StorageError::DatabaseCorrupted{};
       }},
      {"a child beyond the high-water mark",
       [](test::SampleDb& s) -> StorageError {
         test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "alpha"),
                              [](Page& b) { page::branch_node::set_child(b, 0, 700000); });
         return StorageError::PageOutOfBounds{700000};
       }},
      {"a child named by two cells",
       [](test::SampleDb& s) -> StorageError {
         test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "alpha"), [](Page& b) {
           page::branch_node::set_child(b, 1, page::branch_node::child_at(b, 0));
         });
         return StorageError::DatabaseCorrupted{};
       }},
      {"a pending-free page reached as a tree page",
       [](test::SampleDb& s) -> StorageError {
         // (The chain is collected last, so the tree meets the page first.)
         const PageId chain = s.db.manager->commit_slot().pending_free_head;
         test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "alpha"),
                              [&](Page& b) { page::branch_node::set_child(b, 0, chain); });
         return StorageError::InvalidPageType{4, chain};
       }},
      {"an overflow page declaring 8093 bytes",
       [](test::SampleDb& s) -> StorageError {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 2);
         test::reencrypt_page(*s.db.io, head, [](Page& b) {
           platform::store_le<std::uint32_t>(b.bytes(), page::overflow::kDataLengthOffset, 8093);
         });
         return chain_error("overflow page " + std::to_string(head) + " declares 8093 bytes");
       }},
      {"a chain linking back to its head",
       [](test::SampleDb& s) -> StorageError {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 4);
         const PageId second = page::overflow::next_page(test::plain_page(*s.db.io, head));
         test::reencrypt_page(*s.db.io, second, [&](Page& b) { b.set_right_child(head); });
         return chain_error("overflow chain beginning at " + std::to_string(head) + " contains a cycle");
       }},
      {"a reference to page 0",
       [](test::SampleDb& s) -> StorageError {
         edit_blob_ref(s, 2, [](std::vector<std::uint8_t>& r) { platform::store_le<std::uint32_t>(r, 0, 0); });
         return chain_error("overflow reference has an invalid first page or length");
       }},
      {"a reference of 7 bytes",
       [](test::SampleDb& s) -> StorageError {
         edit_blob_ref(s, 2, [](std::vector<std::uint8_t>& r) { r.pop_back(); });
         return chain_error("overflow reference on page " + std::to_string(test::table_root(*s.db.manager, "blob")) +
                            " has 7 bytes instead of 8");
       }},
      {"a reference declaring one page fewer than the chain has",
       [](test::SampleDb& s) -> StorageError {
         edit_blob_ref(s, 2, [](std::vector<std::uint8_t>& r) { platform::store_le<std::uint32_t>(r, 4, 8092); });
         return chain_error("overflow chain beginning at " + std::to_string(test::blob_head(*s.db.io, *s.db.manager, 2)) +
                            " has too many pages");
       }},
      {"a reference declaring one byte more than the chain holds",
       [](test::SampleDb& s) -> StorageError {
         edit_blob_ref(s, 2, [](std::vector<std::uint8_t>& r) { platform::store_le<std::uint32_t>(r, 4, 16001); });
         return chain_error("overflow chain beginning at " + std::to_string(test::blob_head(*s.db.io, *s.db.manager, 2)) +
                            " stores 16000 bytes, expected 16001");
       }},
      {"a data byte changed under a stored digest",
       [](test::SampleDb& s) -> StorageError {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 4);
         const PageId second = page::overflow::next_page(test::plain_page(*s.db.io, head));
         test::reencrypt_page(*s.db.io, second, [](Page& b) { b.bytes()[page::overflow::kDataOffset] ^= 1; });
         return chain_error("overflow head " + std::to_string(head) + " payload digest does not match its contents");
       }},
      {"two references to one chain in a tree",
       [](test::SampleDb& s) -> StorageError {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 2);
         std::vector<std::uint8_t> first;
         const Page leaf = test::plain_page(*s.db.io, test::table_root(*s.db.manager, "blob"));
         const auto v = page::leaf_node::cell_at(leaf, blob_cell(leaf, 2)).value;
         first.assign(v.begin(), v.end());
         edit_blob_ref(s, 3, [&](std::vector<std::uint8_t>& r) { r = first; });
         return chain_error("overflow page " + std::to_string(head) + " is referenced more than once");
       }},
      {"a pending-free page listing 675 entries",
       [](test::SampleDb& s) -> StorageError {
         test::reencrypt_page(*s.db.io, s.db.manager->commit_slot().pending_free_head, [](Page& b) {
           platform::store_le<std::uint32_t>(b.bytes(), pending_free::kCountOffset, 675);
         });
         return StorageError::DatabaseCorrupted{};
       }},
      {"a catalog descriptor of 19 bytes",
       [](test::SampleDb& s) -> StorageError {
         test::reencrypt_page(*s.db.io, s.db.manager->commit_slot().catalog_root, [](Page& b) {
           const auto cell = page::leaf_node::cell_at(b, 0);
           const std::vector<std::uint8_t> key(cell.key.begin(), cell.key.end());
           const std::vector<std::uint8_t> value(cell.value.begin(), cell.value.end() - 1);
           ASSERT_TRUE(page::leaf_node::replace_at(b, 0, key, page::ValueType::Inline, value));
         });
         return StorageError::DatabaseCorrupted{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = test::make_sample_db();
    const StorageError expected = c.damage(s);
    test::HookedIo dest;
    auto r = test::backup(*s.db.manager, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().diagnostic(), expected.diagnostic());
    EXPECT_TRUE(s.db.manager->begin_write().has_value());
  }
}

}  // namespace
}  // namespace roz::txn
