#include "txn/overflow_chain.h"

#include <functional>

#include <gtest/gtest.h>

#include "page/leaf_node.h"
#include "page/overflow.h"
#include "support/allocation_probe.h"
#include "support/page_fixtures.h"
#include "support/page_surgery.h"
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

// The pages of the chain stored under `key` of table "t", in chain order.
std::vector<PageId> chain_of(test::OpenDb& db, const std::string& key) {
  ReadTxn r = db.manager->begin_read();
  auto root = r.fetch_page(r.table(bytes_of("t"))->root);
  const auto found = page::leaf_node::search(**root, bytes_of(key));
  const auto cell = page::leaf_node::cell_at(**root, found.index);
  std::vector<PageId> ids;
  for (PageId p = page::leaf_node::read_overflow_ref(cell.value).first_page; p != 0;) {
    ids.push_back(p);
    p = page::overflow::next_page(**r.fetch_page(p));
  }
  return ids;
}

std::string pattern_text(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 8092) % 26);
  return s;
}

// Commits table "t" holding the given keys and values.
void store_values(test::OpenDb& db, std::initializer_list<std::pair<std::string, std::string>> rows) {
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  for (const auto& [key, value] : rows) ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(value)));
  test::commit(std::move(w));
}

// Moves the data of chain page `from` onto page `to`, linking it to `next`.
void move_onto(test::FaultInjectingIo& io, PageId from, PageId to, PageId next) {
  const page::Page source = test::plain_page(io, from);
  test::rewrite_page(io, to, [&](page::Page& p) {
    std::copy(source.bytes().begin() + 64, source.bytes().end(), p.bytes().begin() + 64);
    p.set_right_child(next);
  });
}

void relink(test::FaultInjectingIo& io, PageId id, PageId next) {
  test::rewrite_page(io, id, [&](page::Page& p) { p.set_right_child(next); });
}

struct WalkCase {
  const char* name;
  std::function<void(test::FaultInjectingIo&)> arrange;
  std::string message;  // empty: the value reads back
  std::vector<PageId> cached;
  std::vector<PageId> not_cached;
};

// Reads `key` of table "t" from a copy of `db` that each case arranges,
// opened afresh, and checks what the case expects.
void run_walk_cases(test::OpenDb& db, const std::string& value, std::span<const WalkCase> cases) {
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = test::reopen_db(db.io->current_image());
    c.arrange(*copy.io);
    auto fresh = test::reopen_db(copy.io->current_image());
    ReadTxn r = fresh.manager->begin_read();
    auto got = r.get(bytes_of("t"), bytes_of("big"));
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(test::text_of(**got), value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
    for (PageId id : c.cached) EXPECT_TRUE(fresh.manager->cached_page(id)) << id;
    for (PageId id : c.not_cached) EXPECT_FALSE(fresh.manager->cached_page(id)) << id;
  }
}

std::string tampered(PageId id) {
  return io::page_id_display(id) + " failed MAC verification: data has been tampered with";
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
       "page checksum mismatch on " + io::page_id_display(second) + " (post-decrypt integrity failure)"},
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

// Cached pages' checksums are checked again, and a failure is the first
// one the walk meets: the earliest bad checksum, and at the failing page
// its own checksum before any other check. Also over a chain of more than
// a hundred pages, gathered from the cache as one run.
TEST(OverflowChain, CachedChecksumsAreCheckedInChainOrder) {
  for (const std::size_t chain_pages : {std::size_t{7}, std::size_t{131}}) {
    SCOPED_TRACE(std::to_string(chain_pages) + " pages");
    auto db = test::create_db(txn::SyncMode::Normal, 2 * chain_pages + 64);
    const std::string value = pattern_text((chain_pages - 1) * 8092 + 100);
    store_values(db, {{"big", value}});
    const std::vector<PageId> ids = chain_of(db, "big");
    ASSERT_EQ(ids.size(), chain_pages);
    ReadTxn r = db.manager->begin_read();
    ASSERT_EQ(test::text_of(**r.get(bytes_of("t"), bytes_of("big"))), value);
    std::vector<page::SharedPage> cached;
    for (PageId id : ids) {
      cached.push_back(db.manager->cached_page(id));
      ASSERT_TRUE(cached.back());
    }
    const auto bad_checksum = [](page::Page& p) { p.bytes()[200] ^= 1; };
    const auto cycle = [&](page::Page& p) {
      p.set_right_child(ids[0]);
      p.update_checksum();
    };
    const auto wrong_type_unsealed = [](page::Page& p) { p.bytes()[12] = 1; };
    const auto checksum_of = [&](std::size_t i) {
      return "page checksum mismatch on " + io::page_id_display(ids[i]) + " (post-decrypt integrity failure)";
    };
    const std::size_t last = chain_pages - 1;
    struct Damage {
      std::size_t page;
      std::function<void(page::Page&)> edit;
    };
    struct Case {
      const char* name;
      std::vector<Damage> damage;
      std::string message;
    };
    const Case cases[] = {
        {"bad checksum before a cycle", {{2, bad_checksum}, {4, cycle}}, checksum_of(2)},
        {"two bad checksums", {{5, bad_checksum}, {1, bad_checksum}}, checksum_of(1)},
        {"two bad checksums, the later one first", {{last, bad_checksum}, {last - 1, bad_checksum}},
         checksum_of(last - 1)},
        {"type changed without its checksum", {{3, wrong_type_unsealed}}, checksum_of(3)},
        {"bad checksum on the last page", {{last, bad_checksum}}, checksum_of(last)},
        {"a cycle alone", {{4, cycle}},
         "corrupted overflow chain: overflow chain beginning at " + io::page_id_display(ids[0]) + " contains a cycle"},
    };
    for (const Case& c : cases) {
      std::vector<page::Page> originals;
      for (const auto& pg : cached) originals.push_back(*pg);
      for (const Damage& d : c.damage) d.edit(*cached[d.page]);
      auto got = r.get(bytes_of("t"), bytes_of("big"));
      for (std::size_t i = 0; i < cached.size(); ++i) *cached[i] = originals[i];
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(test::text_of(**r.get(bytes_of("t"), bytes_of("big"))), value);
  }
}

// The verified walk follows the chain's own links wherever its pages lie,
// and reports only failures of pages it reaches.
TEST(OverflowChain, VerifiedWalkFollowsTheLinksNotThePositions) {
  auto db = test::create_db();
  const std::string value = pattern_text(3 * 8092 - 500);
  store_values(db, {{"big", value}, {"other", std::string(3000, 'o')}});
  const std::vector<PageId> big = chain_of(db, "big");
  const std::vector<PageId> other = chain_of(db, "other");
  ASSERT_EQ(big.size(), 3u);
  ASSERT_EQ(big[1], big[0] + 1);
  ASSERT_EQ(big[2], big[0] + 2);
  ASSERT_EQ(other.size(), 1u);
  const PageId a = big[0];
  const PageId b = big[1];
  const PageId c = big[2];
  const PageId z = other[0];
  const WalkCase cases[] = {
      {"consecutive", [](test::FaultInjectingIo&) {}, "", {a, b, c}, {}},
      {"out of order",
       [&](test::FaultInjectingIo& io) {
         const page::Page second = test::plain_page(io, b);
         move_onto(io, c, b, 0);
         test::rewrite_page(io, c, [&](page::Page& p) {
           std::copy(second.bytes().begin() + 64, second.bytes().end(), p.bytes().begin() + 64);
           p.set_right_child(b);
         });
         relink(io, a, c);
       },
       "", {a, b, c}, {}},
      {"around a damaged page",
       [&](test::FaultInjectingIo& io) {
         move_onto(io, c, z, 0);
         relink(io, b, z);
         test::flip_frame_bit(io, c);
       },
       "", {a, b, z}, {c}},
      {"a damaged page the chain reaches", [&](test::FaultInjectingIo& io) { test::flip_frame_bit(io, b); },
       tampered(b), {a}, {b}},
  };
  run_walk_cases(db, value, cases);
}

// A cold walk of a long chain loads a stretch of the pages after the one
// it missed at once; it still uses and caches only the pages its links
// reach, and reports the first failure in chain order.
TEST(OverflowChain, ColdWalkReadsAheadAlongTheLinks) {
  auto db = test::create_db();
  const std::string value = pattern_text(18 * 8092 + 7);
  store_values(db, {{"big", value}, {"other", std::string(3000, 'o')}});
  const std::vector<PageId> big = chain_of(db, "big");
  const PageId z = chain_of(db, "other")[0];
  ASSERT_EQ(big.size(), 19u);
  for (std::size_t i = 1; i < big.size(); ++i) ASSERT_EQ(big[i], big[0] + i);
  const auto pages = [&](std::size_t from, std::size_t to) {
    return std::vector<PageId>(big.begin() + static_cast<std::ptrdiff_t>(from),
                               big.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<PageId> around = pages(0, 6);
  around.push_back(z);
  for (PageId id : pages(7, 19)) around.push_back(id);
  const WalkCase cases[] = {
      {"whole", [](test::FaultInjectingIo&) {}, "", big, {}},
      {"around a damaged page read ahead",
       [&](test::FaultInjectingIo& io) {
         move_onto(io, big[6], z, big[7]);
         relink(io, big[5], z);
         test::flip_frame_bit(io, big[6]);
       },
       "", around, {big[6]}},
      {"two damaged chain pages",
       [&](test::FaultInjectingIo& io) {
         test::flip_frame_bit(io, big[9]);
         test::flip_frame_bit(io, big[4]);
       },
       tampered(big[4]), pages(0, 4), pages(4, 19)},
      {"the head damaged", [&](test::FaultInjectingIo& io) { test::flip_frame_bit(io, big[0]); }, tampered(big[0]), {},
       big},
  };
  run_walk_cases(db, value, cases);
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
