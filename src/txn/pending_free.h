// Pending-free pages: every free page of the file, with the transaction
// that freed it.
//
// A page a commit gives up (an old copy, an emptied page, a freed overflow
// chain) may still be read by older snapshots, so it is recorded in the
// pending-free chain instead of being reused at once. The chain is a list
// of pages of type PendingFree starting at the commit slot's
// pending_free_head (0xFFFFFFFF: none): next page id at 30..34
// (0xFFFFFFFF ends it; 0 is a valid id), an entry count at 64 (at most 674)
// and 12-byte entries from 68 (u32 page id, u64 freeing transaction id).
// It is the only record of free space on disk.
//
// An entry is pending while some snapshot may still read its page and
// released once the reclaim horizon H (the oldest live snapshot, bounded by
// the last commit) reaches its freeing transaction; released pages go onto
// the free list that later writers allocate from. Released-or-not lives in
// memory only: an ordinary entry (class 0) is released when its freeing
// transaction is at most the state's reclaim floor, a chain-page entry
// (class 1: a page that was itself a chain page until a rewrite replaced
// it) from its creation, or from the next commit when the commit that
// created it asked for the delay. So each page reaches the free list
// exactly once.
//
// The transaction manager caches the last committed chain as
// CommittedPendingFree. An open caches nothing; the first write after it
// reads the chain and releases every entry at once (release_through):
// until the first commit no snapshot is older than the opened commit, and
// the open made that commit durable, so no state a reader or a crash can
// show reads those pages. A commit computes a PendingFreeChange from the
// cached state without touching it (staging the new chain pages in the
// transaction's page map and deriving the next free list), and applies the
// change only once the commit is durable; a failed commit leaves the
// cache as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/page_id_map.h"
#include "buffer/page_map.h"
#include "io/ids.h"
#include "io/storage_error.h"
#include "page/page.h"

namespace roz::txn {

using io::PageId;
using io::TxnId;
template <typename T>
using Result = std::expected<T, io::StorageError>;

struct PendingFreeEntry {
  PageId page;
  TxnId txn;
  friend bool operator==(const PendingFreeEntry&, const PendingFreeEntry&) = default;
};

namespace pending_free {

inline constexpr std::size_t kCountOffset = 64;
inline constexpr std::size_t kEntriesOffset = 68;
inline constexpr std::size_t kEntrySize = 12;
inline constexpr std::size_t kMaxEntries = 674;
static_assert(kEntriesOffset + kMaxEntries * kEntrySize <= page::kPageSize);
static_assert(kEntriesOffset + (kMaxEntries + 1) * kEntrySize > page::kPageSize);

inline constexpr std::uint8_t kOrdinary = 0;
inline constexpr std::uint8_t kChainPage = 1;

// A chain page holding `entries` (at most kMaxEntries) and linking to
// `next`. The checksum is left to the commit.
page::Page build_page(PageId id, TxnId writer, PageId next, std::span<const PendingFreeEntry> entries);

// Fetches a chain page: from the transaction's page map, else the pool.
using ChainFetch = std::function<Result<page::SharedPage>(PageId)>;

}  // namespace pending_free

struct PendingFreeChange;
struct PendingFreeInputs;

// An entry with its class, as the cached chain and a commit's change hold
// it (the class lives in memory only).
struct ClassedEntry {
  PageId page;
  TxnId txn;
  std::uint8_t entry_class;
};

class CommittedPendingFree {
 public:
  struct ChainPage {
    PageId id;
    std::vector<ClassedEntry> entries;
    // Chain pages from this one to the end of the run it was written in.
    std::uint32_t pages_to_end;
    PageId next;
  };
  struct IndexEntry {
    TxnId txn;
    std::uint8_t entry_class;
  };

  // Reads and checks the chain of a committed slot.
  static Result<CommittedPendingFree> read(PageId head, TxnId txn, PageId high_water_mark,
                                           const pending_free::ChainFetch& fetch);

  TxnId txn_id() const { return txn_id_; }
  PageId head() const { return head_; }
  PageId high_water_mark() const { return high_water_mark_; }
  TxnId reclaim_floor() const { return reclaim_floor_; }

  // The chain's page ids from the head to the end.
  std::vector<PageId> chain_page_ids() const;
  // Every entry in chain order.
  std::vector<PendingFreeEntry> collect_entries() const;
  const IndexEntry* find(PageId page) const;
  bool is_chain_page(PageId page) const { return chain_pages_.contains(page); }
  std::size_t entry_count() const { return index_.size(); }
  // Released: may be (or have been) handed out by the free list.
  bool is_released(const IndexEntry& e) const {
    if (e.entry_class == pending_free::kChainPage) return !chain_pages_delayed_ || e.txn < txn_id_;
    return e.txn <= reclaim_floor_;
  }

  // At the first write after an open, on a state just read (nothing
  // released yet): releases every entry freed at or before `horizon` and
  // returns their ids in chain order, the head page's first, so that the
  // first writer's takes fall into the head page. `horizon` becomes the
  // reclaim floor, so no commit releases them again.
  std::vector<PageId> release_through(TxnId horizon);

  // Computes a commit's change (see PendingFreeChange), staging new chain
  // pages in `pages`. `free_list` is what the transaction did not take
  // from the free list; `allocator` provides ids for chain pages beyond it
  // and ends at the new high-water mark.
  Result<PendingFreeChange> prepare(const PendingFreeInputs& in, buffer::FreeList free_list,
                                           buffer::PageAllocator& allocator, buffer::PageMap& pages) const;
  // Allocates all that apply(change) needs (room in the tables, the nodes
  // of new chain pages, kept in the change), so that the apply after a
  // durable commit allocates nothing and cannot fail. What the state holds
  // stays as it was; memory that runs out here throws.
  void make_room(PendingFreeChange& change);
  void apply(PendingFreeChange&& change);

  // Secure delete: the released pages not yet overwritten, per class in
  // ascending (freeing transaction, page) order, skipping reused pages.
  struct SecureDeletePlan {
    std::vector<PageId> pages;
    TxnId watermarks[2];
  };
  SecureDeletePlan plan_secure_delete(const TxnId watermarks[2], TxnId horizon,
                                      std::span<const PageId> reused) const;

 private:

  const ChainPage& chain_page(PageId id) const;

  std::unordered_map<PageId, ChainPage> chain_pages_;
  buffer::PageIdMap<IndexEntry> index_;
  // Per class, the entries in (freeing transaction, page) order. A removed
  // entry is only counted dead and skipped (its page is no longer indexed
  // under that transaction and class) until a compaction; new entries carry
  // the committing transaction, the largest yet, so they are appended.
  using Ordered = std::vector<std::pair<TxnId, PageId>>;
  bool listed(std::uint8_t entry_class, const std::pair<TxnId, PageId>& item) const {
    const IndexEntry* e = index_.find(item.second);
    return e != nullptr && e->txn == item.first && e->entry_class == entry_class;
  }
  void compact_ordered();
  Ordered ordered_[2];
  std::size_t ordered_dead_[2] = {0, 0};
  TxnId txn_id_ = 0;
  TxnId reclaim_floor_ = 0;
  // The last commit delayed the release of the chain pages it replaced.
  bool chain_pages_delayed_ = false;
  PageId head_ = io::kInvalidPageId;
  PageId high_water_mark_ = 0;
};

// What one commit changes in the chain, computed before anything is
// written and applied after the commit is durable.
struct PendingFreeChange {
  using WrittenEntry = ClassedEntry;
  struct WrittenPage {
    PageId id;
    std::vector<WrittenEntry> entries;
    std::uint32_t pages_to_end;
    PageId next;
  };

  // False when the chain on disk stays as it was.
  bool rewritten = false;
  PageId head = io::kInvalidPageId;
  std::vector<PageId> removed_entries;
  std::vector<PageId> removed_chain_pages;
  std::vector<WrittenPage> written;
  // Pages this commit uses again: taken from the free list by the
  // transaction or for new chain pages. Never zeroed by secure delete.
  std::vector<PageId> reused;
  // The free list later writers start from.
  buffer::FreeList free_list;
  TxnId txn_id = 0;
  TxnId reclaim_floor = 0;
  bool chain_pages_delayed = false;
  PageId high_water_mark = 0;
  // Empty nodes for the written chain pages (CommittedPendingFree::make_room).
  std::unordered_map<PageId, CommittedPendingFree::ChainPage> staged_pages;
};

struct PendingFreeInputs {
  PageId base_head;
  PageId base_high_water_mark;
  TxnId committing_txn;
  // H: entries freed at or before it are released by this commit.
  TxnId reclaim_horizon;
  // Ids the transaction allocated below the base high-water mark, i.e.
  // took from the free list.
  std::span<const PageId> taken;
  // Ids the transaction gave up, in order.
  std::span<const PageId> freed;
  // Chain pages this commit replaces are released by the next commit
  // instead of this one: the state before this commit reads them and may
  // stay the durable one until the next commit's first sync.
  bool delay_replaced_chain_pages = false;
};

}  // namespace roz::txn
