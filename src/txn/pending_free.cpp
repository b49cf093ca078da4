#include "txn/pending_free.h"

#include <algorithm>
#include <limits>

#include "platform/bytes.h"
#include "platform/fatal.h"

namespace roz::txn {

namespace pf = pending_free;

namespace {

using io::StorageError;
using Written = PendingFreeChange::WrittenEntry;

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }

std::size_t pages_for(std::size_t entries) { return (entries + pf::kMaxEntries - 1) / pf::kMaxEntries; }

// The order of entries in rewritten pages: chain pages replaced now, old
// released entries, this commit's freed pages, old pending entries. The
// first two groups form the released prefix, which goes into the first
// page so that the next writer's takes fall into the head page.
struct Partition {
  std::vector<Written> entries;
  std::size_t released_prefix = 0;
};

Partition partition(std::span<const PageId> replaced, std::span<const Written> old, std::span<const PageId> freed,
                    TxnId committing, TxnId horizon) {
  Partition p;
  p.entries.reserve(replaced.size() + old.size() + freed.size());
  for (PageId id : replaced) p.entries.push_back({id, committing, pf::kChainPage});
  const auto released = [&](const Written& e) { return e.entry_class == pf::kChainPage || e.txn <= horizon; };
  for (const Written& e : old) {
    if (released(e)) p.entries.push_back(e);
  }
  p.released_prefix = p.entries.size();
  for (PageId id : freed) p.entries.push_back({id, committing, pf::kOrdinary});
  for (const Written& e : old) {
    if (!released(e)) p.entries.push_back(e);
  }
  return p;
}

// Stages chain pages `ids` (linked in order, the last to `link`) holding
// `entries`; the first page takes the remainder, raised to `min_first`.
void write_pages(PendingFreeChange& change, buffer::PageMap& pages, TxnId writer, std::span<const Written> entries,
                 std::span<const PageId> ids, PageId link, std::size_t min_first) {
  const std::size_t m = entries.size();
  const std::size_t k = ids.size();
  platform::check(k == pages_for(m), "pending_free::write_pages: one page per 674 entries");
  std::size_t first = m == 0 ? 0 : (m - 1) % pf::kMaxEntries + 1;
  first = std::min(std::max(first, std::min(min_first, pf::kMaxEntries)), m);
  std::vector<PendingFreeEntry> plain;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t count = i == 0 ? first : std::min(pf::kMaxEntries, m - pos);
    const PageId next = i + 1 < k ? ids[i + 1] : link;
    plain.clear();
    for (std::size_t j = pos; j < pos + count; ++j) plain.push_back({entries[j].page, entries[j].txn});
    pages.put(ids[i], pf::build_page(ids[i], writer, next, plain));
    change.written.push_back({ids[i], std::vector<Written>(entries.begin() + static_cast<std::ptrdiff_t>(pos),
                                                           entries.begin() + static_cast<std::ptrdiff_t>(pos + count)),
                              static_cast<std::uint32_t>(k - i), next});
    pos += count;
  }
  platform::check(pos == m, "pending_free::write_pages: every entry is written");
}

Result<std::vector<PageId>> allocate_ids(buffer::PageAllocator& allocator, std::size_t n) {
  std::vector<PageId> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto id = allocator.allocate();
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

page::Page pf::build_page(PageId id, TxnId writer, PageId next, std::span<const PendingFreeEntry> entries) {
  platform::check(entries.size() <= kMaxEntries, "pending_free::build_page: at most 674 entries");
  page::Page p(id, page::PageType::PendingFree, writer);
  p.set_right_child(next);
  auto body = p.bytes();
  platform::store_le<std::uint32_t>(body, kCountOffset, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    platform::store_le<std::uint32_t>(body, kEntriesOffset + kEntrySize * i, entries[i].page);
    platform::store_le<std::uint64_t>(body, kEntriesOffset + kEntrySize * i + 4, entries[i].txn);
  }
  return p;
}

Result<CommittedPendingFree> CommittedPendingFree::read(PageId head, TxnId txn, PageId high_water_mark,
                                                        const pf::ChainFetch& fetch) {
  CommittedPendingFree s;
  s.txn_id_ = txn;
  s.head_ = head;
  s.high_water_mark_ = high_water_mark;
  std::vector<PageId> order;
  buffer::PageIdSet visited;
  for (PageId p = head; p != io::kInvalidPageId;) {
    if (!visited.insert(p)) return corrupted();
    if (p >= high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{p});
    auto got = fetch(p);
    if (!got) return std::unexpected(got.error());
    const page::Page& page = **got;
    if (page.txn_id() > txn || page.page_id() != p) return corrupted();
    const std::uint16_t type = page.page_type_raw();
    if (type != static_cast<std::uint16_t>(page::PageType::PendingFree)) {
      return std::unexpected(StorageError::InvalidPageType{type, p});
    }
    const auto body = page.bytes();
    const std::uint32_t n = platform::load_le<std::uint32_t>(body, pf::kCountOffset);
    if (n > pf::kMaxEntries) return corrupted();
    ChainPage record{p, {}, 0, page.right_child()};
    record.entries.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const PageId e = platform::load_le<std::uint32_t>(body, pf::kEntriesOffset + pf::kEntrySize * i);
      const TxnId t = platform::load_le<std::uint64_t>(body, pf::kEntriesOffset + pf::kEntrySize * i + 4);
      if (e == io::kInvalidPageId || e >= high_water_mark || t == 0 || t > txn || s.index_.contains(e)) {
        return corrupted();
      }
      record.entries.push_back({e, t, pf::kOrdinary});
      s.index_.try_emplace(e, IndexEntry{t, pf::kOrdinary});
      s.ordered_[pf::kOrdinary].emplace_back(t, e);
    }
    order.push_back(p);
    const PageId next = record.next;
    s.chain_pages_.emplace(p, std::move(record));
    p = next;
  }
  std::sort(s.ordered_[pf::kOrdinary].begin(), s.ordered_[pf::kOrdinary].end());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (s.index_.contains(order[k])) return corrupted();
    s.chain_pages_.at(order[k]).pages_to_end = static_cast<std::uint32_t>(order.size() - k);
  }
  return s;
}

const CommittedPendingFree::ChainPage& CommittedPendingFree::chain_page(PageId id) const {
  const auto it = chain_pages_.find(id);
  // Callers follow the chain from head_ by its next links, and read() and
  // apply() record every page so reached.
  if (it == chain_pages_.end()) platform::fatal("no entry found for key");
  return it->second;
}

std::vector<PageId> CommittedPendingFree::chain_page_ids() const {
  std::vector<PageId> ids;
  for (PageId p = head_; p != io::kInvalidPageId; p = chain_page(p).next) ids.push_back(p);
  return ids;
}

std::vector<PendingFreeEntry> CommittedPendingFree::collect_entries() const {
  std::vector<PendingFreeEntry> out;
  out.reserve(index_.size());
  for (PageId p = head_; p != io::kInvalidPageId;) {
    const ChainPage& cp = chain_page(p);
    for (const ClassedEntry& e : cp.entries) out.push_back({e.page, e.txn});
    p = cp.next;
  }
  return out;
}

const CommittedPendingFree::IndexEntry* CommittedPendingFree::find(PageId page) const { return index_.find(page); }

std::vector<PageId> CommittedPendingFree::release_through(TxnId horizon) {
  platform::check(reclaim_floor_ == 0 && !chain_pages_delayed_ && horizon <= txn_id_,
                  "pending_free::release_through: a state just read, released up to its commit");
  std::vector<PageId> released;
  released.reserve(index_.size());
  for (PageId p = head_; p != io::kInvalidPageId;) {
    const ChainPage& cp = chain_page(p);
    for (const ClassedEntry& e : cp.entries) {
      if (e.txn <= horizon) released.push_back(e.page);
    }
    p = cp.next;
  }
  reclaim_floor_ = horizon;
  return released;
}

Result<PendingFreeChange> CommittedPendingFree::prepare(const PendingFreeInputs& in, buffer::FreeList free_list,
                                                        buffer::PageAllocator& allocator,
                                                        buffer::PageMap& pages) const {
  const TxnId t_commit = in.committing_txn;
  const TxnId horizon = in.reclaim_horizon;
  if (head_ != in.base_head || t_commit == 0 || t_commit <= txn_id_ || allocator.next_id() < high_water_mark_) {
    return corrupted();
  }
  const buffer::PageIdSet taken(in.taken);
  for (PageId r : in.taken) {
    if (!index_.contains(r)) return corrupted();
  }
  {
    buffer::PageIdSet seen;
    for (PageId f : in.freed) {
      if (f == io::kInvalidPageId || f >= allocator.next_id() || !seen.insert(f) || chain_pages_.contains(f) ||
          (index_.contains(f) && !taken.contains(f))) {
        return corrupted();
      }
    }
  }

  PendingFreeChange change;
  change.txn_id = t_commit;
  change.reclaim_floor = horizon;
  change.chain_pages_delayed = in.delay_replaced_chain_pages;
  change.head = head_;
  buffer::FreeList& fl = free_list;
  const ChainPage* head_page = head_ == io::kInvalidPageId ? nullptr : &chain_page(head_);
  std::vector<PageId> replaced;

  const bool prepend = taken.empty() && (in.freed.empty() || fl.empty());
  bool head_rewrite = !prepend && head_page != nullptr && !taken.empty();
  buffer::PageIdSet in_head;
  if (head_rewrite) {
    for (const ClassedEntry& e : head_page->entries) in_head.insert(e.page);
    for (PageId r : in.taken) head_rewrite = head_rewrite && in_head.contains(r);
  }
  if (head_rewrite && !fl.empty()) {
    const PageId top = *fl.peek();
    head_rewrite = in_head.contains(top) && !taken.contains(top) &&
                   head_page->entries.size() + in.freed.size() - in.taken.size() <= pf::kMaxEntries;
  }

  if (prepend) {
    if (!in.freed.empty()) {
      std::vector<Written> old;
      PageId link = head_;
      if (head_page != nullptr) {
        replaced.push_back(head_page->id);
        old = head_page->entries;
        link = head_page->next;
      }
      const Partition part = partition(replaced, old, in.freed, t_commit, horizon);
      auto ids = allocate_ids(allocator, pages_for(part.entries.size()));
      if (!ids) return std::unexpected(ids.error());
      std::reverse(ids->begin(), ids->end());
      write_pages(change, pages, t_commit, part.entries, *ids, link, part.released_prefix);
      change.head = ids->front();
      change.rewritten = true;
    }
  } else if (head_rewrite) {
    replaced.push_back(head_page->id);
    std::vector<PageId> ids;
    std::optional<PageId> top;
    if (!fl.empty()) {
      top = fl.pop();
      ids.push_back(*top);
      change.reused.push_back(*top);
      change.removed_entries.push_back(*top);
    }
    std::vector<Written> old;
    for (const ClassedEntry& e : head_page->entries) {
      if (!taken.contains(e.page) && e.page != top) old.push_back(e);
    }
    const Partition part = partition(replaced, old, in.freed, t_commit, horizon);
    if (ids.empty()) {
      auto fresh = allocate_ids(allocator, pages_for(part.entries.size()));
      if (!fresh) return std::unexpected(fresh.error());
      ids = std::move(*fresh);
    }
    write_pages(change, pages, t_commit, part.entries, ids, head_page->next, part.released_prefix);
    change.head = ids.front();
    change.rewritten = true;
  } else {
    replaced = chain_page_ids();
    std::vector<Written> old;
    old.reserve(index_.size());
    for (PageId p = head_; p != io::kInvalidPageId;) {
      const ChainPage& cp = chain_page(p);
      for (const ClassedEntry& e : cp.entries) {
        if (!taken.contains(e.page)) old.push_back(e);
      }
      p = cp.next;
    }
    std::size_t total = replaced.size() + old.size() + in.freed.size();
    std::vector<PageId> popped;
    buffer::PageIdSet removed;
    while (popped.size() < pages_for(total) && !fl.empty()) {
      const PageId id = *fl.pop();
      if (!index_.contains(id) || taken.contains(id) || !removed.insert(id)) return corrupted();
      popped.push_back(id);
      --total;
    }
    while (popped.size() > pages_for(total)) {
      fl.push(popped.back());
      removed.erase(popped.back());
      popped.pop_back();
      ++total;
    }
    if (!removed.empty()) {
      std::erase_if(old, [&](const Written& e) { return removed.contains(e.page); });
    }
    const Partition part = partition(replaced, old, in.freed, t_commit, horizon);
    std::vector<PageId> ids = popped;
    auto fresh = allocate_ids(allocator, pages_for(part.entries.size()) - std::min(ids.size(), pages_for(part.entries.size())));
    if (!fresh) return std::unexpected(fresh.error());
    ids.insert(ids.end(), fresh->begin(), fresh->end());
    write_pages(change, pages, t_commit, part.entries, ids, io::kInvalidPageId, part.released_prefix);
    change.head = ids.empty() ? io::kInvalidPageId : ids.front();
    change.rewritten = true;
    change.reused.insert(change.reused.end(), popped.begin(), popped.end());
    change.removed_entries.insert(change.removed_entries.end(), popped.begin(), popped.end());
  }
  change.removed_chain_pages = replaced;
  change.removed_entries.insert(change.removed_entries.end(), in.taken.begin(), in.taken.end());
  change.reused.insert(change.reused.end(), in.taken.begin(), in.taken.end());

  // Release: ordinary entries the horizon now passes, and the chain pages
  // just replaced, or those the last commit replaced when it delayed them.
  // Earlier releases are already on the list.
  std::vector<PageId> released;
  const buffer::PageIdSet gone(change.removed_entries);
  const auto& ordinary = ordered_[pf::kOrdinary];
  for (auto it = std::upper_bound(ordinary.begin(), ordinary.end(),
                                  std::pair{reclaim_floor_, std::numeric_limits<PageId>::max()});
       it != ordinary.end() && it->first <= horizon; ++it) {
    if (!gone.contains(it->second) && listed(pf::kOrdinary, *it)) released.push_back(it->second);
  }
  if (chain_pages_delayed_) {
    const auto& chain = ordered_[pf::kChainPage];
    for (auto it = std::lower_bound(chain.begin(), chain.end(), std::pair{txn_id_, PageId{0}});
         it != chain.end() && it->first == txn_id_; ++it) {
      if (!gone.contains(it->second) && listed(pf::kChainPage, *it)) released.push_back(it->second);
    }
  }
  if (!in.delay_replaced_chain_pages) released.insert(released.end(), replaced.begin(), replaced.end());
  fl.push_ids(released);
  change.free_list = std::move(fl);
  change.high_water_mark = allocator.next_id();
  return change;
}

void CommittedPendingFree::make_room(PendingFreeChange& change) {
  std::size_t added[2] = {0, 0};
  for (const auto& written : change.written) {
    for (const Written& e : written.entries) {
      if (e.txn == change.txn_id) ++added[e.entry_class];
    }
    change.staged_pages.try_emplace(written.id);
  }
  index_.reserve(index_.size() + added[0] + added[1]);
  for (std::uint8_t cls : {pf::kOrdinary, pf::kChainPage}) {
    Ordered& ordered = ordered_[cls];
    // Doubling, as appends would: an exact fit would copy the whole set at
    // every commit.
    const std::size_t needed = ordered.size() + added[cls];
    if (needed > ordered.capacity()) ordered.reserve(std::max(needed, 2 * ordered.capacity()));
  }
  chain_pages_.reserve(chain_pages_.size() + change.written.size());
}

void CommittedPendingFree::apply(PendingFreeChange&& change) {
  for (PageId id : change.removed_entries) {
    const IndexEntry* e = index_.find(id);
    if (e == nullptr) continue;
    ++ordered_dead_[e->entry_class];
    index_.erase(id);
  }
  const std::size_t appended_from[2] = {ordered_[0].size(), ordered_[1].size()};
  for (PageId id : change.removed_chain_pages) chain_pages_.erase(id);
  for (auto& written : change.written) {
    // A rewritten chain page carries most of its entries over unchanged:
    // only the committing transaction's entries are new (every earlier
    // one has a smaller transaction id), the others keep their index entry
    // and their place in the ordered sets.
    for (const Written& e : written.entries) {
      if (e.txn != change.txn_id) continue;
      const auto [known, inserted] = index_.try_emplace(e.page, IndexEntry{e.txn, e.entry_class});
      if (!inserted) {
        if (known->entry_class == e.entry_class && known->txn == e.txn) continue;
        ++ordered_dead_[known->entry_class];
        *known = IndexEntry{e.txn, e.entry_class};
      }
      ordered_[e.entry_class].emplace_back(e.txn, e.page);
    }
    ChainPage page{written.id, std::move(written.entries), written.pages_to_end, written.next};
    if (const auto found = chain_pages_.find(written.id); found != chain_pages_.end()) {
      found->second = std::move(page);
    } else if (auto node = change.staged_pages.extract(written.id); !node.empty()) {
      node.mapped() = std::move(page);
      chain_pages_.insert(std::move(node));
    } else {
      chain_pages_.emplace(written.id, std::move(page));
    }
  }
  // One transaction's entries: in page order after everything before.
  for (std::uint8_t cls : {pf::kOrdinary, pf::kChainPage}) {
    std::sort(ordered_[cls].begin() + static_cast<std::ptrdiff_t>(appended_from[cls]), ordered_[cls].end());
  }
  compact_ordered();
  if (change.rewritten) head_ = change.head;
  txn_id_ = change.txn_id;
  reclaim_floor_ = change.reclaim_floor;
  chain_pages_delayed_ = change.chain_pages_delayed;
  high_water_mark_ = change.high_water_mark;
}

void CommittedPendingFree::compact_ordered() {
  for (std::uint8_t cls : {pf::kOrdinary, pf::kChainPage}) {
    Ordered& ordered = ordered_[cls];
    if (2 * ordered_dead_[cls] <= ordered.size()) continue;
    std::erase_if(ordered, [&](const auto& item) { return !listed(cls, item); });
    ordered_dead_[cls] = 0;
  }
}

CommittedPendingFree::SecureDeletePlan CommittedPendingFree::plan_secure_delete(const TxnId watermarks[2],
                                                                               TxnId horizon,
                                                                               std::span<const PageId> reused) const {
  SecureDeletePlan plan{{}, {watermarks[0], watermarks[1]}};
  const buffer::PageIdSet skip(reused);
  const TxnId limits[2] = {horizon, txn_id_};
  for (std::uint8_t cls : {pf::kOrdinary, pf::kChainPage}) {
    const auto& ordered = ordered_[cls];
    for (auto it = std::upper_bound(ordered.begin(), ordered.end(),
                                    std::pair{watermarks[cls], std::numeric_limits<PageId>::max()});
         it != ordered.end() && it->first <= limits[cls] && it->first < txn_id_; ++it) {
      if (skip.contains(it->second) || !listed(cls, *it)) continue;
      plan.pages.push_back(it->second);
      plan.watermarks[cls] = std::max(plan.watermarks[cls], it->first);
    }
  }
  return plan;
}

}  // namespace roz::txn
