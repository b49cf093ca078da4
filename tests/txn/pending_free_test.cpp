#include "txn/pending_free.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "platform/bytes.h"

#include "support/seed.h"

namespace roz::txn {
namespace {

using buffer::FreeList;
using buffer::PageAllocator;
using buffer::PageMap;
namespace pf = pending_free;

// A file reduced to its page accounting: "live" pages stand for the trees,
// the chain pages and their entries for the free space. Commits go through
// prepare/apply exactly as the commit protocol runs them.
struct Sim {
  PageMap disk;
  CommittedPendingFree state;
  FreeList free_list;
  PageId high_water_mark = 1;
  TxnId last_txn = 1;
  std::set<PageId> live{0};
  std::map<PageId, TxnId> freed_by;  // last transaction that freed a page
  std::multiset<TxnId> readers;

  Sim() : state(*read_state(io::kInvalidPageId, 1, 1)) {}

  pf::ChainFetch fetch() {
    return [this](PageId id) -> Result<page::SharedPage> {
      const page::SharedPage* p = disk.entry(id);
      if (p == nullptr) return std::unexpected(io::StorageError(io::StorageError::PageOutOfBounds{id}));
      return *p;
    };
  }
  Result<CommittedPendingFree> read_state(PageId head, TxnId txn, PageId hwm) {
    return CommittedPendingFree::read(head, txn, hwm, fetch());
  }

  TxnId horizon() const {
    const TxnId oldest = readers.empty() ? std::numeric_limits<TxnId>::max() : *readers.begin();
    return std::max(state.reclaim_floor(), std::min(oldest, state.txn_id()));
  }

  // One write transaction: `fresh` pages allocated (free list first), then
  // `drop` live pages freed (among them possibly pages just allocated).
  Result<PendingFreeChange> commit(std::size_t fresh, std::size_t drop, std::mt19937_64& rng) {
    const TxnId txn = ++last_txn;
    PageAllocator alloc(free_list, high_water_mark);
    std::vector<PageId> taken;
    for (std::size_t i = 0; i < fresh; ++i) {
      const PageId id = *alloc.allocate();
      EXPECT_FALSE(live.contains(id)) << "page " << id << " handed out while in use";
      EXPECT_FALSE(state.is_chain_page(id)) << "chain page " << id << " handed out";
      if (id < high_water_mark) {
        taken.push_back(id);
        const auto* e = state.find(id);
        EXPECT_TRUE(e != nullptr && state.is_released(*e)) << "page " << id << " not released";
        for (TxnId reader : readers) {
          EXPECT_LE(freed_by[id], reader) << "page " << id << " reused under a reader";
        }
      }
      live.insert(id);
    }
    std::vector<PageId> freed;
    std::vector<PageId> pool(live.begin(), live.end());
    std::shuffle(pool.begin(), pool.end(), rng);
    for (std::size_t i = 0; i < drop && i < pool.size(); ++i) {
      freed.push_back(pool[i]);
      live.erase(pool[i]);
    }
    PageAllocator chain_alloc(FreeList{}, alloc.next_id());
    PageMap staged;
    auto change = state.prepare({state.head(), high_water_mark, txn, horizon(), taken, freed}, alloc.free_list(),
                                chain_alloc, staged);
    if (!change) return change;
    staged.for_each([&](PageId id, const page::SharedPage& p) { disk.put(id, p); });
    for (PageId f : freed) freed_by[f] = txn;
    const PageId hwm = change->high_water_mark;
    free_list = change->free_list;
    PendingFreeChange copy = *change;
    state.apply(std::move(copy));
    high_water_mark = hwm;
    return change;
  }

  // A reopen: no reader is left, the chain is read back from disk and,
  // as at the first write after an open, every entry released at once.
  void reopen() {
    readers.clear();
    auto read = read_state(state.head(), state.txn_id(), high_water_mark);
    ASSERT_TRUE(read) << read.error().message();
    state = std::move(*read);
    free_list = FreeList::from_ids(state.release_through(state.txn_id()));
    EXPECT_EQ(free_list.total(), state.entry_count());
  }

  void check_accounting() {
    std::set<PageId> seen(live.begin(), live.end());
    std::size_t chain = 0;
    for (PageId id : state.chain_page_ids()) {
      EXPECT_TRUE(seen.insert(id).second) << "chain page " << id << " also used elsewhere";
      ++chain;
    }
    std::size_t released = 0;
    for (const auto& e : state.collect_entries()) {
      EXPECT_TRUE(seen.insert(e.page).second) << "free page " << e.page << " also used elsewhere";
      released += state.is_released(*state.find(e.page));
    }
    EXPECT_EQ(seen.size(), high_water_mark) << "a page is unaccounted for";
    // The free list holds exactly the released entries, once each.
    FreeList copy = free_list;
    std::set<PageId> listed;
    while (auto id = copy.pop()) {
      EXPECT_TRUE(listed.insert(*id).second) << "page " << *id << " twice on the free list";
      const auto* e = state.find(*id);
      EXPECT_TRUE(e != nullptr && state.is_released(*e)) << "page " << *id << " listed but not released";
    }
    EXPECT_EQ(listed.size(), released);
    // What is on disk reads back as the cached state.
    auto reread = read_state(state.head(), state.txn_id(), high_water_mark);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(reread->collect_entries(), state.collect_entries());
    EXPECT_EQ(reread->chain_page_ids(), state.chain_page_ids());
  }
};

TEST(PendingFree, RandomCommitSequencesKeepPageAccounting) {
  const std::uint64_t seed = test::storage_seed("PendingFree.RandomCommitSequencesKeepPageAccounting");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Sim sim;
  for (int step = 0; step < test::rounds(400); ++step) {
    if (rng() % 25 == 0) {
      sim.reopen();
      sim.check_accounting();
    }
    // Readers come and go on the current snapshot.
    if (rng() % 4 == 0) sim.readers.insert(sim.last_txn);
    if (!sim.readers.empty() && rng() % 3 == 0) {
      auto it = sim.readers.begin();
      std::advance(it, rng() % sim.readers.size());
      sim.readers.erase(it);
    }
    // Mostly small commits, sometimes big ones that span several chain
    // pages, sometimes nothing at all.
    const bool big = rng() % 20 == 0;
    const std::size_t fresh = big ? 900 + rng() % 900 : rng() % 40;
    const std::size_t drop = big ? 700 + rng() % 1200 : rng() % 40;
    auto change = sim.commit(fresh, drop, rng);
    ASSERT_TRUE(change) << change.error().message();
    sim.check_accounting();
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(PendingFree, ReuseWaitsForTheNextCommit) {
  Sim sim;
  std::mt19937_64 rng(1);
  ASSERT_TRUE(sim.commit(10, 0, rng));  // txn 2: pages 1..10
  // A reader on snapshot 2 holds back what txns 3.. free.
  sim.readers.insert(2);
  ASSERT_TRUE(sim.commit(0, 4, rng));  // txn 3 frees 4 pages
  ASSERT_TRUE(sim.commit(0, 0, rng));  // txn 4: nothing to release yet
  EXPECT_TRUE(sim.free_list.empty());
  sim.readers.clear();
  ASSERT_TRUE(sim.commit(0, 0, rng));  // txn 5 releases txn 3's pages
  EXPECT_EQ(sim.free_list.total(), 4u);

  // Freed by txn 6: not on the list the next writer (7) starts from; on
  // the one txn 8 gets.
  const auto before = sim.free_list.total();
  ASSERT_TRUE(sim.commit(0, 3, rng));
  EXPECT_EQ(sim.free_list.total(), before);
  ASSERT_TRUE(sim.commit(0, 0, rng));
  EXPECT_EQ(sim.free_list.total(), before + 3);
  sim.check_accounting();
}

// After a reopen the first writer takes what the commits before freed,
// the head page's entries first; the commit releases none of them again.
TEST(PendingFree, FirstWriterAfterAReopenTakesEveryEntry) {
  Sim sim;
  std::mt19937_64 rng(3);
  ASSERT_TRUE(sim.commit(800, 0, rng));
  ASSERT_TRUE(sim.commit(0, 700, rng));  // two chain pages
  ASSERT_TRUE(sim.commit(0, 5, rng));
  sim.reopen();
  const std::vector<PendingFreeEntry> entries = sim.state.collect_entries();
  ASSERT_GE(entries.size(), 705u);
  ASSERT_EQ(sim.free_list.total(), entries.size());
  FreeList order = sim.free_list;
  for (const PendingFreeEntry& e : entries) EXPECT_EQ(order.pop(), e.page);
  const PageId hwm = sim.high_water_mark;
  ASSERT_TRUE(sim.commit(entries.size(), 0, rng));
  EXPECT_LE(sim.high_water_mark, hwm + 2) << "at most new chain pages beyond the free pages";
  sim.check_accounting();
}

TEST(PendingFree, FirstPageOfARunTakesTheRemainder) {
  Sim sim;
  std::mt19937_64 rng(2);
  ASSERT_TRUE(sim.commit(700, 0, rng));
  auto change = sim.commit(0, 675, rng);
  ASSERT_TRUE(change);
  ASSERT_EQ(change->written.size(), 2u);
  EXPECT_EQ(change->written[0].entries.size(), 1u);
  EXPECT_EQ(change->written[1].entries.size(), 674u);
  EXPECT_EQ(change->written[0].next, change->written[1].id);
  EXPECT_EQ(change->written[1].next, io::kInvalidPageId);
  sim.check_accounting();
}

TEST(PendingFree, DamagedChainsAreRefused) {
  struct Case {
    const char* name;
    std::size_t entries;
    PageId next;
    PageId entry_page;
    TxnId entry_txn;
    const char* message;
  };
  const Case cases[] = {
      {"674 entries fit", 674, io::kInvalidPageId, 10, 3, nullptr},
      {"675 entries", 675, io::kInvalidPageId, 10, 3, "database file is corrupted"},
      {"loop to the head", 1, 5, 10, 3, "database file is corrupted"},
      {"entry freed by txn 0", 1, io::kInvalidPageId, 10, 0, "database file is corrupted"},
      {"entry freed later than the slot", 1, io::kInvalidPageId, 10, 4, "database file is corrupted"},
      {"entry beyond the high-water mark", 1, io::kInvalidPageId, 5000, 3, "database file is corrupted"},
      {"next page at the high-water mark", 1, 4000, 10, 3, "page:4000 is out of bounds (beyond high water mark)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageMap disk;
    std::vector<PendingFreeEntry> entries;
    for (std::size_t i = 0; i < std::min<std::size_t>(c.entries, 674); ++i) {
      entries.push_back({static_cast<PageId>(i == 0 ? c.entry_page : 100 + i), c.entry_txn == 0 && i > 0 ? 1 : c.entry_txn});
    }
    page::Page p = pf::build_page(5, 3, c.next, entries);
    if (c.entries > 674) platform::store_le<std::uint32_t>(p.bytes(), pf::kCountOffset, 675);
    disk.put(5, p);
    auto r = CommittedPendingFree::read(5, 3, 4000, [&](PageId id) -> Result<page::SharedPage> {
      return *disk.entry(id);
    });
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->entry_count(), c.entries);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace roz::txn
