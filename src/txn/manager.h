// TxnManager: one open database below the database handle.
//
// It owns the storage backend, the working keys and the page cipher, the
// page cache, the current commit slot and the bookkeeping that the single
// writer and the many readers share: the live-reader map (snapshot txn id
// -> open readers), the committed free list, the cached pending-free chain
// and the named-table caches. Every transaction starts here: begin_read
// registers a snapshot, begin_write admits the one writer, commit_write
// makes the writer's changes the new committed state. An open starts
// with an empty free list and no cached chain; the first write after it
// reads the chain and takes its pages from the start.
//
// Locks, none held together with another: the state lock (current slot,
// reader map, free list, pending-free cache, table index, recycled page
// map, change log), the cache lock (SIEVE cache only; never held while the file is read,
// decrypted or validated), the frame-buffer lock (commit only: the frame
// buffer and the commit's nonce generator), and the
// collision-index build lock, which is taken first when held with another.
// Readers never wait for a commit's file I/O.
//
// The manager is shared by reference count: write transactions hold a
// reference, read transactions only point at it and must not outlive it.
// Releasing it first overwrites the data and MAC keys with zeros.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/cancel_token.h"
#include "buffer/page_map.h"
#include "buffer/sieve.h"
#include "crypto/page_cipher.h"
#include "io/file_header.h"
#include "io/storage_io.h"
#include "platform/drbg.h"
#include "platform/secret.h"
#include "txn/change_log.h"
#include "txn/merkle.h"
#include "txn/named_tables.h"
#include "txn/pending_free.h"

namespace roz::txn {

using io::CommitSlot;
using io::StorageError;
using io::TxnId;

// What survives a power loss. Full: every commit that returned. Normal
// (one sync per commit): every commit but the last, until the next
// commit's sync. Off (no syncs): nothing is promised. A process crash
// loses no commit that returned, in every mode.
enum class SyncMode : std::uint8_t { Full = 0, Normal = 1, Off = 2 };

inline constexpr std::size_t kDefaultCacheSize = 256;
inline constexpr std::size_t kCommitBatchPages = 64;
// Commits of at least this many dirty pages seal them on the worker pool,
// kSealPagesPerTask pages to a task.
inline constexpr std::size_t kParallelCommitPages = 16;
inline constexpr std::size_t kSealPagesPerTask = 8;
// Batches a large commit seals ahead of its writes, and the tasks that
// seal and write them.
inline constexpr std::size_t kCommitRingBatches = 8;
inline constexpr unsigned kCommitWriteTasks = 6;

class ReadTxn;
class WriteTxn;

class TxnManager : public std::enable_shared_from_this<TxnManager> {
 public:
  using KeyView = std::span<const std::uint8_t, 32>;

  // A new database on an empty backend: header, both slots, an empty leaf
  // at page 0 as the default tree. The backend is dropped on error.
  static std::expected<std::shared_ptr<TxnManager>, StorageError> create(
      std::unique_ptr<io::StorageIo> io, KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain,
      std::uint64_t file_id, std::span<const std::uint8_t, 32> key_check_value, std::size_t cache_size,
      SyncMode sync_mode);
  // An existing database: header checks, slot choice (choose_commit_slot),
  // completion of an interrupted commit, the authenticated-slot rules.
  // A newer slot the selector does not name while no commit was in
  // progress is ignored (the integrity check reports it while the first
  // commit has not written over it), except in full mode when its commit
  // checks out whole: then it is used and the selector set to name it.
  // Outside off mode the
  // chosen state is synced before the manager exists: it may be the
  // unsynced work of a process that crashed, and the first commit
  // overwrites what the states before it need.
  static std::expected<std::shared_ptr<TxnManager>, StorageError> open(
      std::unique_ptr<io::StorageIo> io, KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain,
      std::size_t cache_size, SyncMode sync_mode, bool require_v1);

  ~TxnManager();
  TxnManager(const TxnManager&) = delete;
  TxnManager& operator=(const TxnManager&) = delete;

  // A deep copy of the current slot.
  CommitSlot commit_slot() const;
  std::expected<bool, StorageError> mark_v1_required();
  std::expected<void, StorageError> verify_v1_slots();

  ReadTxn begin_read();
  // No transaction when `expected_generation` is given and differs from
  // the commit generation.
  std::expected<std::optional<WriteTxn>, StorageError> begin_write(
      std::optional<std::uint64_t> expected_generation = std::nullopt);

  // Every live catalog entry of the current commit (also builds the
  // collision index when it is not built yet).
  std::expected<std::vector<std::pair<std::vector<std::uint8_t>, TableDescriptor>>, StorageError> read_catalog();
  // Builds the collision index when needed, then refuses names whose hash
  // another catalog name shares.
  std::expected<void, StorageError> check_name_collision(std::span<const std::uint8_t> name,
                                                         const buffer::CancelToken* cancel);

  std::uint64_t id() const { return id_; }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  SyncMode sync_mode() const { return sync_mode_; }
  bool v1_required() const { return v1_required_.load(std::memory_order_acquire); }
  bool secure_delete() const { return secure_delete_.load(std::memory_order_relaxed); }
  void set_secure_delete(bool on) { secure_delete_.store(on, std::memory_order_relaxed); }
  bool reopen_required() const { return reopen_required_.load(std::memory_order_acquire); }
  // The single-writer flag, also claimed by whole-file walks.
  bool try_claim_writer();
  void release_writer();
  // Commit slots of copies of this database (backup, compaction) and of
  // the integrity check, under the commit-slot MAC key.
  void seal_slot(CommitSlot& slot) const;
  bool slot_tag_valid(const CommitSlot& slot) const;
  std::uint64_t read_counter() const { return read_counter_.load(std::memory_order_relaxed); }
  void add_read_count(std::uint64_t n) { read_counter_.fetch_add(n, std::memory_order_relaxed); }

  // Page access shared by transactions.
  // The page from the cache, else loaded from the file and cached.
  std::expected<page::SharedPage, StorageError> pool_page(PageId id);
  // The cached page or null; nothing is loaded.
  page::SharedPage cached_page(PageId id);
  // Loaded from the file with every check and cached, for a caller that
  // has just missed the cache.
  std::expected<page::SharedPage, StorageError> load_and_cache(PageId id);
  // The cached page or null; on a leaf hit also up to `max` cached leaves
  // named by the end of `pending` (the next pages of a walk, nearest
  // last), below `hwm`, appended to `out` so that the nearest is last.
  page::SharedPage cached_with_read_ahead(PageId id, std::span<const PageId> pending, PageId hwm, std::size_t max,
                                          std::vector<std::pair<PageId, page::SharedPage>>& out);
  // The cached pages of an overflow chain from `first` on, each page's
  // next link followed while it names a cached page, at most `max`,
  // appended to `out` in chain order; nothing is loaded or checked.
  void cached_chain(PageId first, std::size_t max, std::vector<page::SharedPage>& out);
  // Loaded from the file with every check; not cached.
  std::expected<page::SharedPage, StorageError> load_uncached(PageId id);
  // Caches a page that load_uncached gave, once a reader has reached it
  // from its snapshot (a page it merely read ahead may be free and about
  // to be written again, so it is never cached).
  void cache_loaded(PageId id, page::SharedPage page);
  // The stored hash fields of committed pages (cache, else the file, and
  // then cached): out[i] for ids[i], one cache-lock acquisition for all the
  // hits.
  std::expected<void, StorageError> stored_hashes(std::span<const PageId> ids, std::span<merkle::Hash> out);

  // Commits from now on record which keys they change in `table`
  // (change_log.h).
  void watch_changes(std::string_view table);
  // The keys of `table` that the commits after generation `after` up to
  // `upto` changed (a superset), sorted; none when the log cannot tell.
  std::optional<std::vector<ChangedKey>> changed_keys(std::string_view table, std::uint64_t after,
                                                      std::uint64_t upto) const;

  io::StorageIo& io() { return *io_; }
  const crypto::PageCipher& cipher() const { return cipher_; }

  // Test and diagnostic views.
  std::map<TxnId, std::uint64_t> live_readers() const;
  buffer::FreeList free_list() const;
  std::size_t cached_pages() const;
  std::shared_ptr<NamedTableIndex> table_index() const;

 private:
  friend class ReadTxn;
  friend class WriteTxn;

  struct State {
    std::shared_ptr<const CommitSlot> slot;
    std::shared_ptr<NamedTableIndex> table_index;
    std::uint8_t active = 0;
    std::uint8_t selector = 0;
    std::uint64_t file_len = 0;
    std::map<TxnId, std::uint64_t> readers;
    buffer::FreeList free_list;
    std::optional<CommittedPendingFree> pending_free;
    TxnId secure_watermarks[2] = {0, 0};
    std::optional<buffer::PageMap> recycled_pages;
    ChangeLog changes;
  };

  TxnManager(std::unique_ptr<io::StorageIo> io, KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain,
             buffer::SieveCache cache, SyncMode sync_mode);

  void end_read(TxnId snapshot);
  // Under the state lock: the oldest snapshot an open reader holds, or the
  // largest id when none is open.
  TxnId oldest_reader_locked();
  // At the first write after an open (no pending-free state cached): reads
  // the chain and puts every page no live snapshot can read on the free
  // list, for that write to take. A chain that cannot be read is left to
  // the commit, which reads it again and reports the fault.
  void release_chain_for_first_write();
  // The next transaction id (begin_write, savepoints, rollbacks); never
  // reaches 2^63.
  std::expected<TxnId, StorageError> take_txn_id();
  std::expected<void, StorageError> build_collision_index(const buffer::CancelToken* cancel);
  // The commit protocol; `catalog_root` and the rewritten name hashes come
  // from WriteTxn::commit. Returns the commit generation.
  std::expected<std::uint64_t, StorageError> commit_write(WriteTxn& txn, PageId catalog_root,
                                                          const std::unordered_set<std::uint32_t>& rewritten);
  void install_failed_commit(std::optional<CommittedPendingFree> pending) noexcept;
  // The Merkle hashing of a large commit, folded into its writes: the
  // listed leaves are hashed as they are sealed, the clean children are
  // gathered beside the first batch, and `combine` (the branches up to the
  // roots) runs once every leaf is hashed, before the first branch is
  // sealed. The dirty list holds the branches last, from `branches_from`.
  struct PipelinedHashes {
    merkle::PreparedHashes& prepared;
    const merkle::CleanHashSource& clean;
    std::size_t branches_from;
    std::function<std::expected<void, StorageError>()> combine;
  };
  // Step 12 of the commit: the dirty pages (file offset, id; in file order,
  // or with pipelined hashes the other pages, then the branches, each in
  // file order) checksummed, encrypted and written.
  std::expected<void, StorageError> write_dirty_pages(WriteTxn& txn,
                                                      std::span<const std::pair<std::uint64_t, PageId>> dirty,
                                                      PipelinedHashes* hashes);

  platform::SecretKey data_key_;
  platform::SecretKey mac_key_;
  // Keyed with mac_key_, for the slot tag of each commit (writers only).
  platform::HmacSha256 slot_mac_;
  std::unique_ptr<io::StorageIo> io_;
  std::uint64_t id_;
  crypto::PageCipher cipher_;
  std::uint32_t page_tag_domain_;
  SyncMode sync_mode_;

  std::atomic<TxnId> next_txn_id_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> read_counter_{0};
  std::atomic<bool> writer_active_{false};
  std::atomic<bool> reopen_required_{false};
  std::atomic<bool> v1_required_{false};
  std::atomic<bool> secure_delete_{false};

  mutable std::mutex cache_mu_;
  buffer::SieveCache cache_;
  std::mutex frame_mu_;
  std::vector<std::uint8_t> frames_;
  // The commit's nonces, under frame_mu_ like the frame buffer.
  platform::Drbg nonces_;
  NamedTableCollisionIndex collision_;
  mutable std::mutex state_mu_;
  State state_;
};

// The slot an open of a file with this header starts from: the one the
// selector names when it is valid, else the other. `other_newer`: the slot
// not chosen is valid and newer (an interrupted commit's, or one the open
// ignores or, in full mode, takes when its commit checks out whole). None
// when neither slot is valid; `v1`: only V1 slots are valid.
struct SlotChoice {
  std::uint8_t index;
  bool other_newer;
};
std::optional<SlotChoice> choose_commit_slot(const io::FileHeader& header, TxnManager::KeyView mac_key, bool v1);

}  // namespace roz::txn
