// The commit: preparing the catalog (WriteTxn::commit) and the protocol
// that makes a write transaction the new committed state
// (TxnManager::commit_write).
//
// Durability rests on the two commit slots and the one-byte selector. The
// new slot always goes into the position the selector does not name, so the
// last committed state stays intact until the selector write makes the new
// slot current. A device may keep unsynced writes in any order and tear
// them at block boundaries, so every write a state depends on is synced
// before anything names it, and nothing a possibly durable state reads is
// overwritten before a sync has made a newer state durable:
//  - full: bit 1 of the selector is set before any page is written; pages,
//    then the slot, sync, the selector (clearing bit 1), sync. An open that
//    finds bit 1 set keeps the old slot.
//  - normal, one sync: pages, sync, then slot and selector in one write.
//    The sync also makes the previous commit's slot and selector durable,
//    so the slot position this commit overwrites is no longer needed. Slot
//    and selector lie in the header's first 512 bytes, which reach the
//    device as one sector: they survive together or not at all (a torn
//    slot fails its checksum and open takes the other). Until the next
//    commit's sync a power loss may lose this commit, never an earlier one;
//    so chain pages this commit replaces, which the previous state still
//    reads, are released one commit later than in full mode.
//  - off: slot and selector in one write, no sync; a power loss may leave
//    anything, a process crash the old or the new state.
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "buffer/btree.h"
#include "io/frame.h"
#include "platform/fatal.h"
#include "platform/fault_injection.h"
#include "platform/worker_pool.h"
#include "txn/fault_sites.h"
#include "txn/merkle_leaves.h"
#include "txn/page_writes.h"
#include "txn/write_txn.h"

namespace roz::txn {

namespace btree = buffer::btree;
using page::Page;
using page::PageType;

namespace {

std::unexpected<StorageError> interrupted() { return std::unexpected(StorageError(StorageError::Interrupted{})); }

}  // namespace

std::expected<bool, StorageError> WriteTxn::slot_index_fits() {
  std::unordered_set<std::uint32_t> hashes;
  const auto collect = [&](const std::string& name) -> std::expected<void, StorageError> {
    if (auto u = usable(); !u) return u;
    hashes.insert(io::table_name_hash(name_bytes(name)));
    return {};
  };
  for (const auto& [name, state] : tables_) {
    if (auto c = collect(name); !c) return std::unexpected(c.error());
  }
  for (const auto& [name, baseline] : table_baselines_) {
    if (auto c = collect(name); !c) return std::unexpected(c.error());
  }
  const auto& entries = base_slot_->named_tables;
  if (entries.empty()) return tables_.size() < 7;
  if (auto u = usable(); !u) return std::unexpected(u.error());
  const bool legacy = base_slot_->format == io::SlotFormat::Legacy;
  std::unordered_set<std::uint32_t> decided;
  std::size_t stale = 0;
  for (const auto& e : entries) {
    if (cancelled()) return interrupted();
    if (hashes.contains(e.name_hash) || !decided.insert(e.name_hash).second) continue;
    if (legacy || e.stale()) ++stale;
  }
  return tables_.size() + stale < 7;
}

std::expected<std::pair<PageId, std::unordered_set<std::uint32_t>>, StorageError> WriteTxn::write_catalog_updates() {
  if (auto c = ensure_catalog(); !c) return std::unexpected(c.error());
  std::vector<std::pair<std::string, TableDescriptor>> updates;
  for (const auto& [name, state] : tables_) {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    const auto base = table_baselines_.find(name);
    if (base != table_baselines_.end() && base->second.first == state.root && base->second.second == state.depth) {
      continue;
    }
    updates.emplace_back(name, TableDescriptor{state.entry_count, state.root, state.depth, 0});
  }
  std::unordered_set<std::uint32_t> rewritten;
  if (updates.empty()) return std::make_pair(catalog_->root, rewritten);
  NamedTableState& cat = *catalog_;
  for (const auto& [name, descriptor] : updates) {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    const Bytes key = name_bytes(name);
    const auto value = descriptor.encode();
    if (auto leaf = find_leaf(cat.root, key); !leaf) return std::unexpected(leaf.error());
    auto ctx = tree_ctx();
    auto appended = btree::try_append(ctx, cat, key, ValueType::Inline, value);
    if (!appended) return std::unexpected(appended.error());
    if (*appended == btree::AppendOutcome::Appended) continue;
    auto leaf = btree::find_leaf_path(pages_, cat.root, cat.depth, key, scratch_path_);
    if (!leaf) return std::unexpected(leaf.error());
    auto r = btree::insert_at_leaf(ctx, cat, key, ValueType::Inline, value, scratch_path_, *leaf);
    if (!r) return std::unexpected(r.error());
  }
  if (auto u = usable(); !u) return std::unexpected(u.error());
  for (const auto& [name, descriptor] : updates) {
    if (auto u = usable(); !u) return std::unexpected(u.error());
    rewritten.insert(io::table_name_hash(name_bytes(name)));
  }
  return std::make_pair(cat.root, std::move(rewritten));
}

std::expected<std::uint64_t, StorageError> WriteTxn::commit(WriteTxn&& moved) {
  platform::fault_point(kCommitFaultSite);
  WriteTxn txn(std::move(moved));
  if (auto refused = txn.spoiled_refusal()) return std::unexpected(std::move(*refused));
  if (auto u = txn.usable(); !u) return std::unexpected(u.error());
  PageId catalog_root = txn.base_slot_->catalog_root;
  std::unordered_set<std::uint32_t> rewritten;
  bool catalog_work = txn.catalog_dirty_ || !txn.tables_.empty();
  if (catalog_work && !txn.catalog_dirty_ && txn.manager_->sync_mode() == SyncMode::Off) {
    bool depths_kept = true;
    for (const auto& [name, state] : txn.tables_) {
      if (txn.cancelled()) return interrupted();
      const auto base = txn.table_baselines_.find(name);
      if (base == txn.table_baselines_.end() || base->second.second != state.depth) {
        depths_kept = false;
        break;
      }
    }
    if (depths_kept) {
      auto fits = txn.slot_index_fits();
      if (!fits) return std::unexpected(fits.error());
      catalog_work = !*fits;
    }
  }
  if (catalog_work) {
    auto written = txn.write_catalog_updates();
    if (!written) return std::unexpected(written.error());
    catalog_root = written->first;
    rewritten = std::move(written->second);
  }
  auto generation = txn.manager_->commit_write(txn, catalog_root, rewritten);
  if (generation) txn.committed_ = true;
  return generation;
}

// ---------------------------------------------------------------------------

void TxnManager::install_failed_commit(std::optional<CommittedPendingFree> pending) noexcept {
  std::lock_guard lock(state_mu_);
  if (!state_.pending_free) state_.pending_free = std::move(pending);
}

// Batches of at most kCommitBatchPages frames in file order, each written
// with one call; every written batch but the last is handed to the device
// (start_writeback, beside the next writes), so the sync after the pages
// finds most of them on their way. Nonces are drawn by this thread, in page order, before any
// page is sealed. Small commits run on this thread alone: waking workers
// would cost more than it saves. Larger ones seal on the worker pool, up to
// kCommitRingBatches batches ahead of the writes (run_page_writes). With
// pipelined hashes the branches start a batch of their own, sealed once
// their hashes are combined, which waits for every other page's seal.
std::expected<void, StorageError> TxnManager::write_dirty_pages(
    WriteTxn& txn, std::span<const std::pair<std::uint64_t, PageId>> dirty, PipelinedHashes* hashes) {
  if (dirty.empty()) return {};
  std::vector<Page*> bodies;
  bodies.reserve(dirty.size());
  for (const auto& [offset, id] : dirty) bodies.push_back(&txn.pages_.mutable_page(id));
  std::vector<bool> leaf_to_hash(dirty.size());
  if (hashes != nullptr) {
    for (std::size_t k = 0; k < hashes->branches_from; ++k) leaf_to_hash[k] = hashes->prepared.leaf_listed(dirty[k].second);
  }

  const bool parallel = dirty.size() >= kParallelCommitPages || hashes != nullptr;
  PageWritePlan plan;
  plan.pages = dirty.size();
  plan.branches_from = hashes != nullptr ? hashes->branches_from : dirty.size();
  plan.hashed = hashes != nullptr;
  plan.batch_pages = kCommitBatchPages;
  plan.chunk_pages = kSealPagesPerTask;
  plan.ring_batches = parallel ? kCommitRingBatches : 1;
  const std::size_t batches = (plan.branches_from + kCommitBatchPages - 1) / kCommitBatchPages +
                              (dirty.size() - plan.branches_from + kCommitBatchPages - 1) / kCommitBatchPages;
  plan.ring_batches = std::min(plan.ring_batches, batches);

  std::lock_guard lock(frame_mu_);
  const std::size_t slot_frames = std::min(kCommitBatchPages, dirty.size());
  const std::size_t want = plan.ring_batches * slot_frames * io::kFrameSize;
  if (frames_.size() < want) frames_.resize(want);
  // Page k's frame once its batch starts at `first` in slot `slot`.
  const auto frame_of = [&](std::size_t slot, std::size_t first, std::size_t k) {
    return std::span<std::uint8_t, io::kFrameSize>(
        frames_.data() + (slot * slot_frames + (k - first)) * io::kFrameSize, io::kFrameSize);
  };
  std::vector<std::array<std::uint8_t, io::kFrameNonceSize>> nonces(dirty.size());
  for (auto& nonce : nonces) {
    if (auto drawn = nonces_.generate(nonce); !drawn) {
      return std::unexpected(StorageError::io(io::IoError::from_platform(drawn.error())));
    }
  }

  // The batch a page belongs to starts at the last batch start at or below
  // it; batches below branches_from start at multiples of the batch size.
  const auto batch_first = [&](std::size_t k) {
    if (k < plan.branches_from) return k - k % kCommitBatchPages;
    return plan.branches_from + (k - plan.branches_from) - (k - plan.branches_from) % kCommitBatchPages;
  };
  PageWriteSteps steps;
  steps.seal = [&](std::size_t first, std::size_t end, std::size_t slot) -> std::expected<void, StorageError> {
    const std::size_t batch_start = batch_first(first);
    // The range's leaves hashed in one call: their chunks share the lanes.
    std::vector<Page*> leaves;
    for (std::size_t k = first; k < end; ++k) {
      if (leaf_to_hash[k]) leaves.push_back(bodies[k]);
    }
    if (!leaves.empty()) {
      if (auto h = merkle::hash_leaves(leaves, txn.pages_, hashes->clean); !h) return h;
    }
    for (std::size_t k = first; k < end; ++k) {
      bodies[k]->update_checksum();
      const auto frame = frame_of(slot, batch_start, k);
      std::copy(nonces[k].begin(), nonces[k].end(), frame.begin());
    }
    // Two at a time: their tags cost less side by side.
    std::size_t k = first;
    for (; k + 1 < end; k += 2) {
      cipher_.seal_two_pages(dirty[k].second, bodies[k]->bytes(), frame_of(slot, batch_start, k), dirty[k + 1].second,
                             bodies[k + 1]->bytes(), frame_of(slot, batch_start, k + 1));
    }
    if (k < end) cipher_.seal_page(dirty[k].second, bodies[k]->bytes(), frame_of(slot, batch_start, k));
    return {};
  };
  std::vector<io::FrameRef> out;
  steps.write = [&](std::size_t first, std::size_t end, std::size_t slot) -> std::expected<void, StorageError> {
    out.clear();
    for (std::size_t k = first; k < end; ++k) out.push_back({dirty[k].first, frame_of(slot, first, k)});
    return out.size() == 1 ? io_->write_page(out[0].offset, out[0].frame) : io_->write_page_refs(out);
  };
  steps.hint = [&](std::size_t first, std::size_t end) {
    io_->start_writeback(dirty[first].first, dirty[end - 1].first + io::kFrameSize - dirty[first].first);
  };
  if (hashes != nullptr) {
    steps.gather = [&] { return hashes->prepared.gather(hashes->clean); };
    steps.combine = [&] { return hashes->combine(); };
  }
  if (!parallel) {
    for (std::size_t first = 0; first < dirty.size(); first += kCommitBatchPages) {
      const std::size_t end = std::min(dirty.size(), first + kCommitBatchPages);
      if (auto sealed = steps.seal(first, end, 0); !sealed) return sealed;
      if (auto written = steps.write(first, end, 0); !written) return written;
      if (end < dirty.size()) steps.hint(first, end);
    }
    return {};
  }
  platform::WorkerPool& pool = platform::WorkerPool::shared();
  return run_page_writes(pool, std::min(pool.concurrency(), kCommitWriteTasks), plan, steps);
}

std::expected<std::uint64_t, StorageError> TxnManager::commit_write(WriteTxn& txn, PageId catalog_root,
                                                                    const std::unordered_set<std::uint32_t>& rewritten) {
  const CommitSlot& base = *txn.base_slot_;
  const TxnId first = txn.first_txn_id_;

  // 1. A transaction that changed nothing writes nothing.
  bool dirty = false;
  txn.pages_.for_each([&](PageId, const page::SharedPage& p) { dirty = dirty || p->txn_id() >= first; });
  const NamedTableState& tree = txn.default_tree_;
  if (!dirty && !txn.refresh_requested_ && txn.allocator_.freed().empty() && tree.root == base.root &&
      tree.depth == base.tree_depth && tree.entry_count == base.entry_count && catalog_root == base.catalog_root) {
    txn.committed_ = true;
    release_writer();
    return generation_.load(std::memory_order_acquire);
  }

  // 2. What the commit builds on.
  std::uint8_t active;
  TxnId oldest_reader;
  std::uint8_t selector;
  std::uint64_t file_len;
  std::optional<CommittedPendingFree> pending;
  // The state is only read until the commit is installed, so every way
  // out before that, a returned error or an exception (memory run out in
  // preparation, hashing or a worker's task), gives it back as it was: the
  // next commit must find the chain its free list was released from, or it
  // releases those pages a second time.
  struct GiveBack {
    TxnManager& manager;
    std::optional<CommittedPendingFree>& pending;
    bool installed = false;
    ~GiveBack() {
      if (!installed) manager.install_failed_commit(std::move(pending));
    }
  } give_back{*this, pending};
  std::vector<std::string> watched;
  std::uint64_t watch_count;
  {
    std::lock_guard lock(state_mu_);
    active = state_.active;
    oldest_reader = oldest_reader_locked();
    selector = state_.selector;
    file_len = state_.file_len;
    pending.swap(state_.pending_free);
    watched = state_.changes.watched();
    watch_count = state_.changes.watch_count();
  }
  const auto fail = [](StorageError error) -> std::expected<std::uint64_t, StorageError> {
    return std::unexpected(std::move(error));
  };

  // 3. The committed pending-free chain: the cached one if it still
  // describes the base slot, else read from the file.
  if (pending && (pending->head() != base.pending_free_head || pending->high_water_mark() != base.high_water_mark ||
                  pending->txn_id() != base.txn_id)) {
    pending.reset();
  }
  if (!pending) {
    auto read = CommittedPendingFree::read(
        base.pending_free_head, base.txn_id, base.high_water_mark,
        [&](PageId id) -> std::expected<page::SharedPage, StorageError> {
          if (const page::SharedPage* p = txn.pages_.entry(id)) return *p;
          return pool_page(id);
        });
    if (!read) return fail(read.error());
    pending = std::move(*read);
  }

  // What the commit changes in watched tables, while its freed pages are
  // still its own.
  std::vector<TableChange> changes = watched.empty() ? std::vector<TableChange>() : txn.capture_changes(watched);

  // 4-6. Taken ids, freed ids (never written), the working free list.
  std::vector<PageId> taken;
  for (PageId id : txn.allocator_.allocated()) {
    if (id < base.high_water_mark) taken.push_back(id);
  }
  std::vector<PageId> freed = std::move(txn.allocator_.freed());
  txn.allocator_.freed().clear();
  for (PageId id : freed) txn.pages_.erase(id);

  // 7. The pending-free update, staged in the page map.
  const TxnId txn_id = txn.txn_id_;
  const TxnId horizon = std::max(pending->reclaim_floor(), std::min(oldest_reader, pending->txn_id()));
  buffer::PageAllocator chain_ids(buffer::FreeList{}, txn.allocator_.next_id());
  const bool delay_chain_pages = sync_mode_ == SyncMode::Normal;
  auto change = pending->prepare(
      {base.pending_free_head, base.high_water_mark, txn_id, horizon, taken, freed, delay_chain_pages},
      txn.allocator_.free_list(), chain_ids, txn.pages_);
  if (!change) return fail(change.error());
  const PageId next_id = change->high_water_mark;

  // 8. Commit in progress (full mode: slot and selector are separate
  // writes there).
  const std::uint8_t in_progress = selector | io::kSelectorCommitInProgress;
  if (sync_mode_ == SyncMode::Full) {
    if (auto w = io_->write_at(io::kSelectorOffset, std::span<const std::uint8_t>(&in_progress, 1)); !w) {
      return fail(w.error());
    }
  }

  // 9. The dirty list.
  std::vector<std::pair<std::uint64_t, PageId>> dirty_list;
  std::uint64_t largest = 0;
  txn.pages_.for_each([&](PageId id, const page::SharedPage& p) {
    if (p->txn_id() < first) return;
    dirty_list.emplace_back(io::frame_offset(id), id);
    largest = std::max(largest, io::frame_offset(id));
  });
  // The writes go in file order, so that batches hold runs of adjacent
  // frames; the cache takes the pages in map order, as it always has.
  std::vector<PageId> cache_order;
  cache_order.reserve(dirty_list.size());
  for (const auto& [offset, id] : dirty_list) cache_order.push_back(id);
  std::sort(dirty_list.begin(), dirty_list.end());

  // 10. Merkle hashes, or their removal. A large commit hashes while it
  // writes (step 12): its branches go last, after every leaf is hashed.
  io::MerkleRoot merkle_root{};
  const merkle::CleanHashSource clean = [this](std::span<const PageId> ids, std::span<merkle::Hash> out) {
    return stored_hashes(ids, out);
  };
  std::optional<merkle::PreparedHashes> prepared;
  std::optional<PipelinedHashes> pipelined;
  const auto combine = [&](const merkle::PreparedHashes* ahead) -> std::expected<void, StorageError> {
    auto root_hash = merkle::subtree_hash(txn.pages_, tree.root, first, clean, ahead);
    if (!root_hash) return std::unexpected(root_hash.error());
    merkle_root = *root_hash;
    for (const auto& [name, state] : txn.tables_) {
      if (state.root == io::kInvalidPageId) continue;
      if (auto h = merkle::subtree_hash(txn.pages_, state.root, first, clean, ahead); !h) {
        return std::unexpected(h.error());
      }
    }
    if (catalog_root != io::kInvalidPageId && catalog_root != base.catalog_root) {
      if (auto h = merkle::subtree_hash(txn.pages_, catalog_root, first, clean, ahead); !h) {
        return std::unexpected(h.error());
      }
    }
    return {};
  };
  if (sync_mode_ != SyncMode::Off && base.merkle_scheme == io::MerkleScheme::Merkle) {
    if (dirty_list.size() >= kParallelCommitPages) {
      const auto is_branch = [&](const std::pair<std::uint64_t, PageId>& d) {
        return txn.pages_.find(d.second)->page_type_raw() == static_cast<std::uint16_t>(PageType::Branch);
      };
      // Each part sorted back into file order.
      const auto branches =
          std::partition(dirty_list.begin(), dirty_list.end(), [&](const auto& d) { return !is_branch(d); });
      std::sort(dirty_list.begin(), branches);
      std::sort(branches, dirty_list.end());
      std::vector<PageId> ids;
      ids.reserve(dirty_list.size());
      for (const auto& [offset, id] : dirty_list) ids.push_back(id);
      prepared = merkle::PreparedHashes::prepare(txn.pages_, ids, first);
      pipelined.emplace(PipelinedHashes{*prepared, clean, static_cast<std::size_t>(branches - dirty_list.begin()),
                                        [&] { return combine(&*prepared); }});
    } else if (auto c = combine(nullptr); !c) {
      return fail(c.error());
    }
  } else {
    for (const auto& [offset, id] : dirty_list) {
      const std::uint16_t type = txn.pages_.find(id)->page_type_raw();
      if (type == static_cast<std::uint16_t>(PageType::Branch) || type == static_cast<std::uint16_t>(PageType::Leaf)) {
        txn.pages_.mutable_page(id).set_page_hash(merkle::kZeroHash);
      }
    }
  }

  // 11. The file grown to hold the largest frame, and every frame below the
  // new high-water mark (pages taken and freed again in the transaction
  // are never written): a file shorter than its commit's high-water mark
  // was cut short, and the open refuses it.
  largest = std::max(largest, io::frame_offset(next_id - 1));
  std::uint64_t new_len = file_len;
  if (file_len < largest + io::kFrameSize) {
    if (auto g = io::grow_file_for(*io_, largest); !g) return fail(g.error());
    auto len = io_->len();
    if (!len) return fail(len.error());
    new_len = *len;
  }

  // 12. Pages, checksummed, encrypted and written. Memory that runs out on
  // the way (hashing, sealing, a worker's task) fails the commit as a
  // failed write does: nothing names the pages yet.
  std::expected<void, StorageError> pages_written;
  try {
    pages_written = write_dirty_pages(txn, dirty_list, pipelined ? &*pipelined : nullptr);
  } catch (const std::bad_alloc& e) {
    pages_written = std::unexpected(StorageError::out_of_memory(e, "while writing the commit's pages"));
  }
  if (!pages_written) return fail(pages_written.error());

  // 13. Secure delete: released pages overwritten with zeros.
  std::optional<CommittedPendingFree::SecureDeletePlan> wiped;
  if (secure_delete()) {
    TxnId watermarks[2];
    {
      std::lock_guard lock(state_mu_);
      watermarks[0] = state_.secure_watermarks[0];
      watermarks[1] = state_.secure_watermarks[1];
    }
    wiped = pending->plan_secure_delete(watermarks, horizon, change->reused);
    const std::array<std::uint8_t, io::kFrameSize> zero{};
    for (PageId id : wiped->pages) {
      if (auto w = io_->write_page(io::frame_offset(id), zero); !w) return fail(w.error());
    }
  }

  // 14. The new slot.
  CommitSlot slot;
  slot.txn_id = txn_id;
  slot.root = tree.root;
  slot.tree_depth = tree.depth;
  slot.entry_count = tree.entry_count;
  slot.merkle_scheme = base.merkle_scheme;
  slot.merkle_root = merkle_root;
  slot.catalog_root = catalog_root;
  slot.total_pages = next_id;
  slot.high_water_mark = next_id;
  slot.pending_free_head = change->rewritten ? change->head : base.pending_free_head;
  slot.page_tag_domain = page_tag_domain_;
  slot.key_check_value = base.key_check_value;
  {
    const bool legacy_base = base.format == io::SlotFormat::Legacy;
    std::vector<io::NamedTableEntry> stale;
    std::vector<io::NamedTableEntry> plain;
    const auto base_first = [&](std::uint32_t h) -> const io::NamedTableEntry* {
      for (const auto& e : base.named_tables) {
        if (e.name_hash == h) return &e;
      }
      return nullptr;
    };
    std::unordered_set<std::uint32_t> known;
    for (const auto& [name, state] : txn.tables_) {
      const std::uint32_t h = io::table_name_hash(name_bytes(name));
      known.insert(h);
      io::NamedTableEntry e{state.entry_count & ~io::kStaleBit, h, state.root, state.depth};
      const auto baseline = txn.table_baselines_.find(name);
      const bool unchanged = baseline != txn.table_baselines_.end() && baseline->second.first == state.root &&
                             baseline->second.second == state.depth;
      bool is_stale;
      if (rewritten.contains(h)) {
        is_stale = false;
      } else if (!unchanged) {
        is_stale = true;
      } else {
        const io::NamedTableEntry* old = base_first(h);
        is_stale = old != nullptr && (legacy_base || old->stale());
      }
      if (is_stale) {
        e.entry_count |= io::kStaleBit;
        stale.push_back(e);
      } else {
        plain.push_back(e);
      }
    }
    for (const auto& [name, baseline] : txn.table_baselines_) known.insert(io::table_name_hash(name_bytes(name)));
    for (const auto& e : base.named_tables) {
      if (known.contains(e.name_hash)) continue;
      if (legacy_base || e.stale()) {
        io::NamedTableEntry copy = e;
        copy.entry_count |= io::kStaleBit;
        stale.push_back(copy);
      } else {
        plain.push_back(e);
      }
    }
    slot.named_tables = std::move(stale);
    for (const auto& e : plain) {
      if (slot.named_tables.size() >= io::kMaxV1Tables) break;
      slot.named_tables.push_back(e);
    }
  }
  slot.seal(slot_mac_);
  if (slot.format == io::SlotFormat::Legacy && v1_required()) return fail(StorageError::LegacySlotWriteOnV1File{});
  const std::uint8_t new_index = 1 - active;
  const std::uint8_t new_selector = new_index;
  const std::uint64_t slot_offset = io::kSlotOffsets[new_index];
  const io::SlotBytes encoded = slot.encode();

  // What the install needs is allocated now, before the selector names the
  // new slot: from then on the commit has happened, and the steps after it
  // must not fail, or the manager would stay on the old slot while the file
  // names the new one.
  auto installed_slot = std::make_shared<const CommitSlot>(std::move(slot));
  auto fresh_index = catalog_root != base.catalog_root ? std::make_shared<NamedTableIndex>() : nullptr;
  pending->make_room(*change);

  // 15. Slot, then selector, synced as the mode demands.
  const std::span<const std::uint8_t> selector_byte(&new_selector, 1);
  const auto write_slot = [&]() -> std::expected<void, StorageError> {
    if (sync_mode_ == SyncMode::Full) {
      if (auto w = io_->write_at(slot_offset, encoded); !w) return std::unexpected(w.error());
      if (auto s = io_->sync(); !s) return std::unexpected(s.error());
      // Nothing else is written between the two syncs, so the selector's
      // own range is all the second one has to flush.
      if (auto s = io_->write_at_synced(io::kSelectorOffset, selector_byte); !s) {
        // Whether the new slot is durable is unknown: refuse writers until
        // a reopen decides, and point the selector back at the old slot.
        reopen_required_.store(true, std::memory_order_release);
        (void)io_->write_at(io::kSelectorOffset, std::span<const std::uint8_t>(&in_progress, 1));
        (void)io_->sync();
        return std::unexpected(s.error());
      }
      return {};
    }
    if (sync_mode_ == SyncMode::Normal) {
      if (auto s = io_->sync(); !s) return std::unexpected(s.error());
    }
    if (auto w = io_->write_slot_and_selector(io::kSelectorOffset, new_selector, slot_offset, encoded); !w) {
      return std::unexpected(w.error());
    }
    return {};
  };

  // 16. The committed pages replace what the cache held under their ids.
  // A large commit does this while step 15 waits for the device: every id
  // it caches is new or free in each state a reader can see, so no one
  // reads those entries before the install, and a failed commit takes them
  // out again. Pages freed here stay readable by the old state until then;
  // dropping them from the cache only costs a reload. Nothing here
  // allocates: the cache's slots and index are sized once.
  const auto cache_committed = [&] {
    std::lock_guard lock(cache_mu_);
    if (oldest_reader == std::numeric_limits<TxnId>::max()) {
      for (PageId id : freed) cache_.remove(id);
    }
    for (PageId id : cache_order) {
      cache_.remove(id);
      cache_.insert(id, *txn.pages_.entry(id));
    }
  };
  // Unset until write_slot has returned; `slot_began` tells a slot write
  // that threw (its outcome unknown) from one that never ran.
  std::optional<std::expected<void, StorageError>> slot_written;
  bool slot_began = false;
  const auto run_write_slot = [&] {
    slot_began = true;
    slot_written = write_slot();
  };
  std::exception_ptr fault;
  const bool beside = cache_order.size() >= kParallelCommitPages;
  try {
    if (beside) {
      platform::WorkerPool::shared().for_each(2, [&](std::uint64_t t) {
        if (t == 0) {
          run_write_slot();
        } else {
          cache_committed();
        }
      });
    } else {
      run_write_slot();
    }
  } catch (...) {
    fault = std::current_exception();
  }
  if (!slot_written || !*slot_written) {
    if (beside) {
      std::lock_guard lock(cache_mu_);
      for (PageId id : cache_order) cache_.remove(id);
    }
    // A slot write that threw may or may not have reached the selector:
    // as after a failed second sync, writers wait for a reopen to decide.
    if (slot_began && !slot_written) reopen_required_.store(true, std::memory_order_release);
    if (fault) std::rethrow_exception(fault);
    platform::check(slot_written.has_value(), "commit_write: a slot write that did not throw returned");
    return fail(slot_written->error());
  }
  // The selector names the new slot: the commit has happened. A failure
  // beside the slot write (the cache's task, which may not have run) is
  // absorbed: the cache step runs again here, where it cannot fail.
  if (!beside || fault) cache_committed();
  txn.pages_.clear();

  // 17-18. Install; nothing here allocates.
  buffer::FreeList next_free = std::move(change->free_list);
  pending->apply(std::move(*change));
  std::uint64_t generation;
  {
    std::lock_guard lock(state_mu_);
    state_.active = new_index;
    if (fresh_index) state_.table_index = std::move(fresh_index);
    state_.slot = std::move(installed_slot);
    state_.selector = new_selector;
    state_.file_len = new_len;
    state_.free_list = std::move(next_free);
    state_.pending_free = std::move(pending);
    give_back.installed = true;
    if (wiped) {
      state_.secure_watermarks[0] = wiped->watermarks[0];
      state_.secure_watermarks[1] = wiped->watermarks[1];
    }
    state_.recycled_pages = std::move(txn.pages_);
    generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    state_.changes.record(generation, watch_count, std::move(changes));
  }
  txn.committed_ = true;
  release_writer();
  return generation;
}

}  // namespace roz::txn
