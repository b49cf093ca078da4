#include "txn/overflow_chain.h"

#include <functional>

#include <gtest/gtest.h>

#include "page/leaf_node.h"
#include "page/overflow.h"
#include "support/allocation_probe.h"
#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;

struct Chain {
  PageId head;
  PageId second;
};

// A committed two-page chain (8093 bytes) under key "big" of table "t".
Chain two_page_chain(test::OpenDb& db) {
  auto w = test::begin_write(*db.manager);
  EXPECT_TRUE(w.create_table(bytes_of("t")));
  EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of("big"), bytes_of(std::string(8093, 'q'))));
  test::commit(std::move(w));
  ReadTxn r = db.manager->begin_read();
  auto root = r.fetch_page(r.table(bytes_of("t"))->root);
  const auto cell = page::leaf_node::cell_at(**root, 0);
  EXPECT_EQ(cell.value_type, page::ValueType::Overflow);
  const PageId head = page::leaf_node::read_overflow_ref(cell.value).first_page;
  return {head, page::overflow::next_page(**r.fetch_page(head))};
}

TEST(OverflowChain, ChainLayoutAndDigest) {
  auto db = test::create_db();
  const auto [head, second] = two_page_chain(db);
  ReadTxn r = db.manager->begin_read();
  const page::Page& first = **r.fetch_page(head);
  EXPECT_EQ(page::overflow::data_length(first), 8092u);
  EXPECT_EQ(page::overflow::data_length(**r.fetch_page(second)), 1u);
  EXPECT_EQ(page::overflow::next_page(**r.fetch_page(second)), 0u);
  // The head carries the digest of (length, bytes); the tail none.
  auto digest = overflow::start_payload_digest(8093);
  const std::string value(8093, 'q');
  digest.update(bytes_of(value));
  const auto full = digest.finalize();
  EXPECT_TRUE(std::equal(first.page_hash().begin(), first.page_hash().end(), full.begin()));
  const auto tail_hash = (*r.fetch_page(second))->page_hash();
  EXPECT_TRUE(std::all_of(tail_hash.begin(), tail_hash.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ((*r.get(bytes_of("t"), bytes_of("big")))->size(), 8093u);
}

TEST(OverflowChain, LoopIsReportedByEachReader) {
  auto db = test::create_db();
  const auto [head, second] = two_page_chain(db);
  test::rewrite_page(*db.io, second, [&](page::Page& p) { p.set_right_child(head); });
  auto fresh = test::reopen_db(db.io->current_image());
  const std::string h = io::page_id_display(head);

  ReadTxn r = fresh.manager->begin_read();
  auto verified = r.get(bytes_of("t"), bytes_of("big"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "corrupted overflow chain: overflow chain beginning at " + h + " contains a cycle");

  auto w = test::begin_write(*fresh.manager);
  ReadTxn view = w.read_view();
  auto plain = view.get(bytes_of("t"), bytes_of("big"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "corrupted overflow chain: chain has more than 2 pages for 8093 bytes");

  const std::size_t freed = w.allocator().freed().size();
  auto erased = w.erase(bytes_of("t"), bytes_of("big"));
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().message(), "corrupted overflow chain: cycle or duplicate reference to page " + h);
  // The walk failed before anything of the chain was freed.
  EXPECT_LE(w.allocator().freed().size(), freed + 1);
}

// The verified reader caches the chain's pages like any page and then reads
// them from the cache, with every check it makes on the file's pages: the
// checksum, the payload digest and the visited set.
TEST(OverflowChain, CachedPagesKeepEveryCheck) {
  auto db = test::create_db();
  const auto [head, second] = two_page_chain(db);
  auto fresh = test::reopen_db(db.io->current_image());
  ASSERT_FALSE(fresh.manager->cached_page(head));
  ReadTxn r = fresh.manager->begin_read();
  const std::string value(8093, 'q');
  ASSERT_EQ(test::text_of(**r.get(bytes_of("t"), bytes_of("big"))), value);
  const page::SharedPage cached = fresh.manager->cached_page(second);
  ASSERT_TRUE(cached && fresh.manager->cached_page(head));

  // The file's copy changes; the cached pages still answer.
  test::rewrite_page(*fresh.io, second, [](page::Page& p) { p.bytes()[68] = 'x'; });
  ASSERT_EQ(test::text_of(**r.get(bytes_of("t"), bytes_of("big"))), value);

  const page::Page original = *cached;
  const std::string h = io::page_id_display(head);
  struct Case {
    const char* name;
    std::function<void(page::Page&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"byte changed under the checksum", [](page::Page& p) { p.bytes()[68] ^= 1; },
       "page checksum mismatch on page " + io::page_id_display(second) + " (post-decrypt integrity failure)"},
      {"byte changed, checksum renewed",
       [](page::Page& p) {
         p.bytes()[68] ^= 1;
         p.update_checksum();
       },
       "corrupted overflow chain: overflow head " + h + " payload digest does not match its contents"},
      {"tail points back to the head",
       [&](page::Page& p) {
         p.set_right_child(head);
         p.update_checksum();
       },
       "corrupted overflow chain: overflow chain beginning at " + h + " contains a cycle"},
  };
  for (const Case& c : cases) {
    c.damage(*cached);
    auto got = r.get(bytes_of("t"), bytes_of("big"));
    *cached = original;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

// A reference that declares far more than its chain holds costs no more
// memory than the chain: both readers grow their buffer with the pages.
TEST(OverflowChain, ReadersGrowTheirBufferWithThePagesRead) {
  auto db = test::create_db();
  const auto [head, second] = two_page_chain(db);
  const std::uint32_t declared = 1u << 30;
  const PageId leaf = db.manager->begin_read().table(bytes_of("t"))->root;
  test::rewrite_page(*db.io, leaf, [&](page::Page& p) {
    const auto value = page::leaf_node::cell_at(p, 0).value;
    const auto ref = page::leaf_node::encode_overflow_ref({head, declared});
    std::copy(ref.begin(), ref.end(), p.bytes().begin() + (value.data() - p.bytes().data()));
  });
  auto fresh = test::reopen_db(db.io->current_image());
  const std::string h = io::page_id_display(head);
  struct Case {
    const char* reader;
    bool verified;
    std::string message;
  };
  const Case cases[] = {
      {"verified", true, "overflow chain beginning at " + h + " stores 8093 bytes, expected 1073741824"},
      {"plain", false, "chain length mismatch (expected 1073741824 bytes, got 8093)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    auto w = test::begin_write(*fresh.manager);
    ReadTxn r = c.verified ? fresh.manager->begin_read() : w.read_view();
    test::allocation_probe::start();
    auto got = r.get(bytes_of("t"), bytes_of("big"));
    test::allocation_probe::stop();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "corrupted overflow chain: " + c.message);
    EXPECT_LT(test::allocation_probe::largest.load(), std::size_t{1} << 20);
  }
}

TEST(OverflowChain, PlainReaderBounds) {
  buffer::PageMap pages;
  auto source = [&](PageId id) -> std::expected<const page::Page*, StorageError> {
    const page::Page* p = pages.find(id);
    if (p == nullptr) return std::unexpected(StorageError(StorageError::PageOutOfBounds{id}));
    return p;
  };
  EXPECT_TRUE(overflow::read_chain(source, 0, 0, nullptr, nullptr)->empty());
  EXPECT_EQ(overflow::read_chain(source, 0, 5, nullptr, nullptr).error().message(),
            "corrupted overflow chain: chain length mismatch (expected 5 bytes, got 0)");
  EXPECT_EQ(overflow::read_chain(source, 3, (1ull << 30) + 1, nullptr, nullptr).error().message(),
            "corrupted overflow chain: declared length 1073741825 exceeds maximum 1073741824");
  pages.put(3, page::overflow::build_page(3, 1, 0, bytes_of(std::string(100, 'z'))));
  EXPECT_EQ(overflow::read_chain(source, 3, 50, nullptr, nullptr).error().message(),
            "corrupted overflow chain: page page:3 exceeds declared total length 50");
  // The budget is charged with the declared length before anything is read.
  auto budget = std::make_shared<ReadBudget>(80, 1000);
  EXPECT_TRUE(overflow::read_chain(source, 3, 100, nullptr, budget).error().is<StorageError::ReadBudgetExceeded>());
  EXPECT_EQ(budget->remaining(), 80u);
}

TEST(OverflowChain, ReplacedAndDeletedChainsAreFreed) {
  auto db = test::create_db();
  const auto [head, second] = two_page_chain(db);
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("big"), bytes_of("small now")));
  const auto& freed = w.allocator().freed();
  const auto at = std::find(freed.begin(), freed.end(), head);
  ASSERT_NE(at, freed.end());
  ASSERT_NE(at + 1, freed.end());
  EXPECT_EQ(*(at + 1), second);
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("big2"), bytes_of(std::string(20000, 'r'))));
  ASSERT_TRUE(w.erase(bytes_of("t"), bytes_of("big2")));
  test::commit(std::move(w));
  test::check_page_accounting(*db.manager);
}

}  // namespace
}  // namespace roz::txn
