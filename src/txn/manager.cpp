#include "txn/manager.h"

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_set>

#include "buffer/pool.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/fatal.h"
#include "txn/integrity/walk.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"
#include "txn/writer_turn.h"

namespace roz::txn {

namespace {

using page::Page;
using page::PageType;

std::atomic<std::uint64_t> g_next_manager_id{1};

std::uint64_t next_manager_id() {
  std::uint64_t id = g_next_manager_id.load(std::memory_order_relaxed);
  while (true) {
    // Not reachable in practice: it takes 2^64 - 1 opens in one process.
    if (id == std::numeric_limits<std::uint64_t>::max()) platform::fatal("transaction-manager id space exhausted");
    if (g_next_manager_id.compare_exchange_weak(id, id + 1, std::memory_order_relaxed)) return id;
  }
}

// Commits hash clean pages only when they keep Merkle hashes at all.
bool keeps_hashes(SyncMode mode) { return mode != SyncMode::Off; }

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }

CommitSlot initial_slot(std::span<const std::uint8_t, 32> kcv) {
  CommitSlot s;
  s.merkle_scheme = io::MerkleScheme::Merkle;
  s.catalog_root = io::kInvalidPageId;
  s.pending_free_head = io::kInvalidPageId;
  s.page_tag_domain = 1;
  std::copy(kcv.begin(), kcv.end(), s.key_check_value.begin());
  return s;
}

}  // namespace

TxnManager::TxnManager(std::unique_ptr<io::StorageIo> io, KeyView data_key, KeyView mac_key,
                       std::uint32_t page_tag_domain, buffer::SieveCache cache, SyncMode sync_mode)
    : data_key_(data_key),
      mac_key_(mac_key),
      slot_mac_(mac_key),
      io_(std::move(io)),
      id_(next_manager_id()),
      cipher_(data_key, mac_key, page_tag_domain),
      page_tag_domain_(page_tag_domain),
      sync_mode_(sync_mode),
      cache_(std::move(cache)) {}

TxnManager::~TxnManager() {
  // Keys first, before anything else is released.
  data_key_.wipe();
  mac_key_.wipe();
  drop_writer_turns(id_);
}

std::expected<std::shared_ptr<TxnManager>, StorageError> TxnManager::create(
    std::unique_ptr<io::StorageIo> io, KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain,
    std::uint64_t file_id, std::span<const std::uint8_t, 32> key_check_value, std::size_t cache_size,
    SyncMode sync_mode) {
  auto cache = buffer::SieveCache::with_capacity(cache_size, keeps_hashes(sync_mode));
  if (!cache) return std::unexpected(cache.error());

  io::FileHeader header;
  header.file_id = file_id;
  header.slots[0] = initial_slot(key_check_value);
  header.slots[0].format = io::SlotFormat::V1;
  header.slots[0].tag = CommitSlot::compute_tag(mac_key, header.slots[0].encode());
  header.slots[1] = initial_slot(key_check_value);
  header.slots[1].seal(mac_key);
  const auto encoded = header.encode();
  if (auto w = io->write_at(0, encoded); !w) return std::unexpected(w.error());

  buffer::PageMap map;
  map.put(0, Page(0, PageType::Leaf, 1));
  // The new tree is page 0 alone, held in the map, so no clean page is
  // ever asked for.
  const merkle::CleanHashSource no_clean = [](std::span<const PageId>, std::span<merkle::Hash>) -> merkle::Result<void> {
    platform::fatal("no clean pages for new database");
  };
  auto root_hash = merkle::subtree_hash(map, 0, 1, no_clean);
  if (!root_hash) return std::unexpected(root_hash.error());
  Page& first = map.mutable_page(0);
  first.update_checksum();
  if (auto g = io::grow_file_for(*io, io::frame_offset(0)); !g) return std::unexpected(g.error());
  std::array<std::uint8_t, io::kFrameSize> frame;
  crypto::page_cipher::encrypt_page_into(data_key, mac_key, 0, page_tag_domain, first.bytes(), frame);
  if (auto w = io->write_page(io::frame_offset(0), frame); !w) return std::unexpected(w.error());

  CommitSlot slot = initial_slot(key_check_value);
  slot.txn_id = 1;
  slot.tree_depth = 1;
  slot.total_pages = 1;
  slot.high_water_mark = 1;
  slot.page_tag_domain = page_tag_domain;
  slot.merkle_root = *root_hash;
  slot.seal(mac_key);
  if (auto w = io->write_at(io::kSlotOffsets[0], slot.encode()); !w) return std::unexpected(w.error());
  if (auto s = io->sync(); !s) return std::unexpected(s.error());
  auto len = io->len();
  if (!len) return std::unexpected(len.error());

  std::shared_ptr<TxnManager> m(
      new TxnManager(std::move(io), data_key, mac_key, page_tag_domain, std::move(*cache), sync_mode));
  m->state_.slot = std::make_shared<const CommitSlot>(std::move(slot));
  m->state_.table_index = std::make_shared<NamedTableIndex>();
  m->state_.file_len = *len;
  m->next_txn_id_.store(2);
  m->v1_required_.store(true);
  return m;
}

std::optional<SlotChoice> choose_commit_slot(const io::FileHeader& header, TxnManager::KeyView mac_key, bool v1) {
  const std::uint8_t selected = header.selector & io::kSelectorActiveSlot;
  const std::uint8_t other = 1 - selected;
  const CommitSlot* slots = header.slots;
  const auto valid = [&](const CommitSlot& s) {
    return (!v1 || s.format == io::SlotFormat::V1) && s.is_valid(mac_key);
  };
  if (!valid(slots[selected])) {
    if (valid(slots[other])) return SlotChoice{other, false};
    return std::nullopt;
  }
  const bool other_newer = valid(slots[other]) && slots[other].txn_id > slots[selected].txn_id;
  return SlotChoice{selected, other_newer};
}

std::expected<std::shared_ptr<TxnManager>, StorageError> TxnManager::open(
    std::unique_ptr<io::StorageIo> io, KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain,
    std::size_t cache_size, SyncMode sync_mode, bool require_v1) {
  auto cache = buffer::SieveCache::with_capacity(cache_size, keeps_hashes(sync_mode));
  if (!cache) return std::unexpected(cache.error());
  std::array<std::uint8_t, io::kFileHeaderSize> raw;
  if (auto r = io->read_at(0, raw); !r) return std::unexpected(r.error());
  auto header = io::FileHeader::decode(raw);
  if (!header) return std::unexpected(header.error());

  const std::uint8_t selected = header->selector & io::kSelectorActiveSlot;
  const std::uint8_t other = 1 - selected;
  const bool v1 = (header->v1_required & 1) != 0 || require_v1;
  const CommitSlot* slots = header->slots;
  if (v1) {
    for (std::uint8_t i : {selected, other}) {
      if (slots[i].format == io::SlotFormat::Legacy && slots[i].verify_checksum()) {
        return std::unexpected(StorageError::SlotDowngradeDetected{});
      }
    }
  }
  // A torn slot write fails the checksum, and open falls back to the other
  // slot. A named slot whose checksum holds but whose tag does not was
  // altered after it was written: falling back would silently open the
  // commit before it, so open refuses.
  if (slots[selected].verify_checksum() && !slots[selected].verify_tag(mac_key)) {
    return std::unexpected(StorageError::CommitSlotTampered{selected});
  }
  const auto choice = choose_commit_slot(*header, mac_key, v1);
  if (!choice) return corrupted();
  const std::uint8_t chosen = choice->index;
  const bool other_newer = choice->other_newer;
  const CommitSlot& slot = slots[chosen];
  if ((slot.txn_id >> 63) != 0) return corrupted();
  if (slot.high_water_mark != 0) {
    if (slot.root >= slot.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{slot.root});
    if (slot.pending_free_head != io::kInvalidPageId && slot.pending_free_head >= slot.high_water_mark) {
      return std::unexpected(StorageError::PageOutOfBounds{slot.pending_free_head});
    }
  }
  bool synced = false;
  if ((header->selector & io::kSelectorCommitInProgress) != 0) {
    if (other_newer) {
      if (auto w = io->write_at(io::kSlotOffsets[1 - chosen], slot.encode()); !w) return std::unexpected(w.error());
    }
    const std::uint8_t sel = chosen;
    if (auto w = io->write_at(io::kSelectorOffset, std::span<const std::uint8_t>(&sel, 1)); !w) {
      return std::unexpected(w.error());
    }
    if (auto s = io->sync(); !s) return std::unexpected(s.error());
    synced = true;
  }
  auto promoted = io::FileHeader::promote_to_v1(*io, mac_key);
  if (!promoted) return std::unexpected(promoted.error());
  // What the file shows may still be unsynced writes of a process that
  // crashed; the first commit relies on the chosen state being durable
  // (it overwrites the other slot position and pages the state before
  // may read), so make it so.
  if (!synced && sync_mode != SyncMode::Off) {
    if (auto s = io->sync(); !s) return std::unexpected(s.error());
  }
  auto len = io->len();
  if (!len) return std::unexpected(len.error());

  std::shared_ptr<TxnManager> m(
      new TxnManager(std::move(io), data_key, mac_key, page_tag_domain, std::move(*cache), sync_mode));
  m->next_txn_id_.store(slot.txn_id + 1);
  m->state_.slot = std::make_shared<const CommitSlot>(slot);
  m->state_.table_index = std::make_shared<NamedTableIndex>();
  m->state_.active = chosen;
  m->state_.selector = chosen;
  m->state_.file_len = *len;
  m->v1_required_.store(require_v1 || *promoted);

  // A newer authentic slot under a selector that names the older one, with
  // no commit in progress: a power loss after a normal or off commit leaves
  // it (the slot reached the disk, the selector byte did not), and so may a
  // power loss that cut a commit short before its first sync, its pages
  // partly written. The older state stands. In full mode a newer commit
  // whose every page checks out is the last commit whole on disk (the
  // selector byte was damaged, or the commit was cut only after its pages):
  // it is used, and the selector is set to name it.
  const CommitSlot& newer = slots[other];  // other_newer: the selected slot is the chosen one
  const bool in_progress = (header->selector & io::kSelectorCommitInProgress) != 0;
  if (other_newer && !in_progress && sync_mode == SyncMode::Full && (newer.txn_id >> 63) == 0) {
    std::vector<integrity::IntegrityIssue> findings;
    std::uint64_t pages = 0;
    if (auto walked = integrity::verify_commit(*m, newer, findings, pages, nullptr); !walked) {
      return std::unexpected(walked.error());
    }
    if (findings.empty()) {
      const std::uint8_t sel = other;
      if (auto w = m->io_->write_at(io::kSelectorOffset, std::span<const std::uint8_t>(&sel, 1)); !w) {
        return std::unexpected(w.error());
      }
      if (auto s = m->io_->sync(); !s) return std::unexpected(s.error());
      m->next_txn_id_.store(newer.txn_id + 1);
      m->state_.slot = std::make_shared<const CommitSlot>(newer);
      m->state_.active = other;
      m->state_.selector = other;
    }
  }
  return m;
}

CommitSlot TxnManager::commit_slot() const {
  std::lock_guard lock(state_mu_);
  return *state_.slot;
}

std::expected<bool, StorageError> TxnManager::mark_v1_required() {
  auto promoted = io::FileHeader::promote_to_v1(*io_, mac_key_.bytes());
  if (!promoted) return std::unexpected(promoted.error());
  if (*promoted) v1_required_.store(true, std::memory_order_release);
  return *promoted;
}

std::expected<void, StorageError> TxnManager::verify_v1_slots() {
  bool ok = true;
  for (std::size_t offset : io::kSlotOffsets) {
    std::array<std::uint8_t, io::kCommitSlotSize> raw;
    if (auto r = io_->read_at(offset, raw); !r) return std::unexpected(r.error());
    const CommitSlot s = CommitSlot::decode(raw);
    ok = ok && s.format == io::SlotFormat::V1 && s.is_valid(mac_key_.bytes());
  }
  if (!ok) return corrupted();
  v1_required_.store(true, std::memory_order_release);
  return {};
}

bool TxnManager::try_claim_writer() {
  // Looked up first: its first lookup allocates, and memory that runs out
  // must not leave the flag claimed.
  WriterTurns& turns = writer_turns(id_);
  bool expected = false;
  if (!writer_active_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return false;
  turns.owner.store(current_thread_token(), std::memory_order_release);
  return true;
}

void TxnManager::release_writer() {
  WriterTurns& turns = writer_turns(id_);
  // The end of a transaction begun on a turn gives the flag back to the
  // turn while the turn lasts (no other holder exists meanwhile).
  if (turns.txn_open.exchange(false, std::memory_order_relaxed) && turns.depth.load(std::memory_order_relaxed) > 0) {
    return;
  }
  turns.owner.store(0, std::memory_order_release);
  writer_active_.store(false, std::memory_order_seq_cst);
  turns.wake_waiters();
}

ReadTxn TxnManager::begin_read() {
  std::lock_guard lock(state_mu_);
  ++state_.readers[state_.slot->txn_id];
  return ReadTxn(this, state_.slot, state_.table_index, generation_.load(std::memory_order_acquire));
}

void TxnManager::end_read(TxnId snapshot) {
  std::lock_guard lock(state_mu_);
  const auto it = state_.readers.find(snapshot);
  // Only a ReadTxn's release calls this, once, for the snapshot begin_read
  // registered.
  if (it == state_.readers.end()) platform::fatal("end_read: the snapshot is registered");
  // The current snapshot's entry stays at zero: the next reader of the same
  // snapshot, the common case, then allocates no node. Zero entries count
  // as no reader (the commit's oldest reader, live_readers).
  if (--it->second == 0 && snapshot != state_.slot->txn_id) state_.readers.erase(it);
}

std::expected<std::optional<WriteTxn>, StorageError> TxnManager::begin_write(
    std::optional<std::uint64_t> expected_generation) {
  // Inside this thread's turn the flag is already held: the transaction
  // is built on it, one at a time (its end, or a refusal below, hands the
  // flag back to the turn through release_writer).
  WriterTurns& turns = writer_turns(id_);
  if (turns.held_in_turn_by_this_thread()) {
    if (turns.txn_open.exchange(true, std::memory_order_relaxed)) {
      return std::unexpected(StorageError::WriteTransactionActive{});
    }
  } else if (!try_claim_writer()) {
    return std::unexpected(StorageError::WriteTransactionActive{});
  }
  // From here until the transaction exists, every way out, a refusal or
  // an exception (memory run out copying the free list, building the page
  // map or the transaction), gives the flag back; then the transaction
  // holds it.
  struct Claim {
    TxnManager& manager;
    bool handed_over = false;
    ~Claim() {
      if (!handed_over) manager.release_writer();
    }
  } claim{*this};
  if (reopen_required_.load(std::memory_order_acquire)) return std::unexpected(StorageError::ReopenRequired{});
  if (expected_generation && *expected_generation != generation_.load(std::memory_order_acquire)) {
    return std::optional<WriteTxn>{};
  }
  auto taken = take_txn_id();
  if (!taken) return std::unexpected(taken.error());
  const TxnId id = *taken;
  release_chain_for_first_write();
  std::shared_ptr<const CommitSlot> base;
  buffer::FreeList free_list;
  std::optional<buffer::PageMap> recycled;
  {
    std::lock_guard lock(state_mu_);
    base = state_.slot;
    free_list = state_.free_list;
    recycled.swap(state_.recycled_pages);
  }
  buffer::PageMap pages;
  if (recycled) {
    recycled->clear();
    pages = std::move(*recycled);
  }
  WriteTxn begun(shared_from_this(), std::move(base), id, std::move(free_list), std::move(pages));
  claim.handed_over = true;
  return std::optional<WriteTxn>(std::move(begun));
}

TxnId TxnManager::oldest_reader_locked() {
  // end_read leaves the current snapshot's entry at zero readers.
  std::erase_if(state_.readers, [](const auto& entry) { return entry.second == 0; });
  return state_.readers.empty() ? std::numeric_limits<TxnId>::max() : state_.readers.begin()->first;
}

// The caller holds the writer flag, so the slot stays the one the chain is
// read for. Until the first commit every snapshot is the opened commit's,
// and that commit is durable (open and create sync it; off mode promises
// nothing on power loss), so the pages its chain lists are read by no
// state a reader or a crash can show: the first write may take them, as
// commits after it take what the commit before released. The horizon is
// still bounded by the readers, as a commit bounds it.
void TxnManager::release_chain_for_first_write() {
  std::shared_ptr<const CommitSlot> base;
  {
    std::lock_guard lock(state_mu_);
    if (state_.pending_free || !state_.free_list.empty()) return;
    base = state_.slot;
  }
  // Memory that runs out here leaves the chain to the commit as well: the
  // writer flag is held and nothing may escape before the transaction
  // that releases it exists.
  try {
    auto read = CommittedPendingFree::read(base->pending_free_head, base->txn_id, base->high_water_mark,
                                           [this](PageId id) { return pool_page(id); });
    if (!read) return;
    std::lock_guard lock(state_mu_);
    if (state_.pending_free || state_.slot != base) return;
    const std::vector<PageId> released = read->release_through(std::min(oldest_reader_locked(), base->txn_id));
    buffer::FreeList free_list = buffer::FreeList::from_ids(released);
    state_.pending_free = std::move(*read);
    state_.free_list = std::move(free_list);
  } catch (const std::bad_alloc&) {
  }
}

std::expected<TxnId, StorageError> TxnManager::take_txn_id() {
  TxnId id = next_txn_id_.load(std::memory_order_acquire);
  while (true) {
    if ((id >> 63) != 0) return std::unexpected(StorageError::TxnIdExhausted{});
    if (next_txn_id_.compare_exchange_weak(id, id + 1, std::memory_order_acq_rel)) return id;
  }
}

std::expected<page::SharedPage, StorageError> TxnManager::pool_page(PageId id) {
  if (auto hit = cached_page(id)) return hit;
  return load_and_cache(id);
}

std::expected<page::SharedPage, StorageError> TxnManager::load_and_cache(PageId id) {
  auto loaded = load_uncached(id);
  if (loaded) cache_loaded(id, *loaded);
  return loaded;
}

page::SharedPage TxnManager::cached_page(PageId id) {
  std::lock_guard lock(cache_mu_);
  return cache_.get(id);
}

page::SharedPage TxnManager::cached_with_read_ahead(PageId id, std::span<const PageId> pending, PageId hwm,
                                                   std::size_t max,
                                                   std::vector<std::pair<PageId, page::SharedPage>>& out) {
  std::lock_guard lock(cache_mu_);
  page::SharedPage hit = cache_.get(id);
  if (!hit || hit->page_type_raw() != static_cast<std::uint16_t>(PageType::Leaf)) return hit;
  const std::size_t first = out.size();
  for (std::size_t i = pending.size(); i-- > 0 && out.size() - first < max;) {
    const PageId next = pending[i];
    if (next >= hwm) break;
    page::SharedPage p = cache_.get(next);
    if (!p || p->page_type_raw() != static_cast<std::uint16_t>(PageType::Leaf)) break;
    out.emplace_back(next, std::move(p));
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  return hit;
}

void TxnManager::cached_chain(PageId first, std::size_t max, std::vector<page::SharedPage>& out) {
  std::lock_guard lock(cache_mu_);
  for (PageId id = first; id != 0 && max > 0; --max) {
    page::SharedPage p = cache_.get(id);
    if (!p) break;
    id = p->right_child();
    out.push_back(std::move(p));
  }
}

std::expected<page::SharedPage, StorageError> TxnManager::load_uncached(PageId id) {
  return buffer::pool::load_page(*io_, cipher_, id);
}

void TxnManager::cache_loaded(PageId id, page::SharedPage page) {
  std::lock_guard lock(cache_mu_);
  cache_.insert(id, std::move(page));
}

std::expected<void, StorageError> TxnManager::stored_hashes(std::span<const PageId> ids,
                                                            std::span<merkle::Hash> out) {
  std::vector<std::size_t> misses;
  {
    std::lock_guard lock(cache_mu_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (const auto known = cache_.known_hash(ids[i])) {
        out[i] = *known;
      } else if (const page::SharedPage hit = cache_.get(ids[i])) {
        std::copy(hit->page_hash().begin(), hit->page_hash().end(), out[i].begin());
      } else {
        misses.push_back(i);
      }
    }
  }
  // A page read for its hash is cached like any page a reader reaches:
  // each of them is reachable in the committed state and in the new one,
  // and caching it keeps its hash for every later commit.
  for (std::size_t i : misses) {
    auto p = load_and_cache(ids[i]);
    if (!p) return std::unexpected(p.error());
    std::copy((*p)->page_hash().begin(), (*p)->page_hash().end(), out[i].begin());
  }
  return {};
}

void TxnManager::watch_changes(std::string_view table) {
  std::lock_guard lock(state_mu_);
  state_.changes.watch(table, generation_.load(std::memory_order_acquire));
}

std::optional<std::vector<ChangedKey>> TxnManager::changed_keys(std::string_view table, std::uint64_t after,
                                                                std::uint64_t upto) const {
  std::lock_guard lock(state_mu_);
  return state_.changes.changed(table, after, upto);
}

std::expected<void, StorageError> TxnManager::check_name_collision(std::span<const std::uint8_t> name,
                                                                   const buffer::CancelToken* cancel) {
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  if (!collision_.built()) {
    if (auto b = build_collision_index(cancel); !b) return b;
  }
  return collision_.verdict(name);
}

std::expected<void, StorageError> TxnManager::build_collision_index(const buffer::CancelToken* cancel) {
  std::lock_guard build(collision_.build_lock());
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  if (collision_.built()) return {};
  const CommitSlot slot = commit_slot();
  NameCollisionCollector names;
  if (slot.catalog_root != io::kInvalidPageId) {
    std::vector<PageId> stack{slot.catalog_root};
    std::unordered_set<PageId> visited;
    while (!stack.empty()) {
      const PageId id = stack.back();
      stack.pop_back();
      if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
      if (!visited.insert(id).second) return corrupted();
      if (id >= slot.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
      auto p = pool_page(id);
      if (!p) return std::unexpected(p.error());
      if ((*p)->page_id() != id || (*p)->txn_id() > slot.txn_id) return corrupted();
      const std::uint16_t type = (*p)->page_type_raw();
      if (type == static_cast<std::uint16_t>(PageType::Branch)) {
        const std::size_t n = (*p)->cell_count();
        for (std::size_t i = 0; i < n; ++i) stack.push_back(page::branch_node::cell_at(**p, i).child);
        if ((*p)->right_child() != io::kInvalidPageId) stack.push_back((*p)->right_child());
      } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
        for (std::size_t i = 0; i < (*p)->cell_count(); ++i) {
          if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
          const auto cell = page::leaf_node::cell_at(**p, i);
          if (cell.value_type != page::ValueType::Tombstone) names.add(cell.key);
        }
      } else {
        return std::unexpected(StorageError::InvalidPageType{type, id});
      }
    }
  }
  collision_.install(names.take_pairs());
  return {};
}

std::expected<std::vector<std::pair<std::vector<std::uint8_t>, TableDescriptor>>, StorageError>
TxnManager::read_catalog() {
  std::unique_lock<std::mutex> build;
  if (!collision_.built()) build = std::unique_lock(collision_.build_lock());
  const bool building = build.owns_lock() && !collision_.built();
  NameCollisionCollector names;
  std::vector<std::pair<std::vector<std::uint8_t>, TableDescriptor>> out;
  ReadTxn snapshot = begin_read();
  const CommitSlot& slot = snapshot.snapshot();
  if (slot.catalog_root != io::kInvalidPageId) {
    std::vector<PageId> stack{slot.catalog_root};
    std::unordered_set<PageId> visited;
    while (!stack.empty()) {
      const PageId id = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) return corrupted();
      if (id >= slot.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
      auto p = snapshot.fetch_page(id);
      if (!p) return std::unexpected(p.error());
      const std::uint16_t type = (*p)->page_type_raw();
      if (type == static_cast<std::uint16_t>(PageType::Branch)) {
        const std::size_t n = (*p)->cell_count();
        for (std::size_t i = 0; i < n; ++i) stack.push_back(page::branch_node::cell_at(**p, i).child);
        if ((*p)->right_child() != io::kInvalidPageId) stack.push_back((*p)->right_child());
      } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
        for (std::size_t i = 0; i < (*p)->cell_count(); ++i) {
          const auto cell = page::leaf_node::cell_at(**p, i);
          if (cell.value_type == page::ValueType::Tombstone) continue;
          if (building) names.add(cell.key);
          auto d = cell.value_type == page::ValueType::Inline ? TableDescriptor::decode(cell.value) : std::nullopt;
          if (!d) return corrupted();
          out.emplace_back(std::vector<std::uint8_t>(cell.key.begin(), cell.key.end()), *d);
        }
      } else {
        return std::unexpected(StorageError::InvalidPageType{type, id});
      }
    }
  }
  if (building) collision_.install(names.take_pairs());
  return out;
}

std::map<TxnId, std::uint64_t> TxnManager::live_readers() const {
  std::lock_guard lock(state_mu_);
  std::map<TxnId, std::uint64_t> live = state_.readers;
  std::erase_if(live, [](const auto& entry) { return entry.second == 0; });
  return live;
}

buffer::FreeList TxnManager::free_list() const {
  std::lock_guard lock(state_mu_);
  return state_.free_list;
}

std::size_t TxnManager::cached_pages() const {
  std::lock_guard lock(cache_mu_);
  return cache_.len();
}

std::shared_ptr<NamedTableIndex> TxnManager::table_index() const {
  std::lock_guard lock(state_mu_);
  return state_.table_index;
}

}  // namespace roz::txn
