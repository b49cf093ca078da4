// WriteTxn: the single write transaction of a database.
//
// Every change passes through it; commit makes the changes durable and
// dropping it without a commit discards them (nothing reaches the file
// before the commit). It holds a page map of every page it read or wrote,
// its page allocator, the working state of each tree it touched (the
// default tree, the catalog and the named tables it loaded, created or
// renamed) and the baseline root and depth each loaded table had.
//
// Copy-on-write by ownership: a page whose writer id equals the current
// txn_id is edited in place; any other page is copied under a new id first.
// first_txn_id is fixed at begin and marks every page this transaction
// wrote (writer id at or above it); txn_id is stamped on new pages.
//
// A transaction is poisoned by its first failed mutation: its state
// records Interrupted, IdSpaceExhausted or Failed, and every later
// operation and the commit return the matching error. Checks that fail
// before anything changed leave it Active. A cancel token set by another
// thread ends the current operation with Interrupted.
//
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/btree.h"
#include "buffer/cancel_token.h"
#include "buffer/page_map.h"
#include "buffer/tree_state.h"
#include "io/file_header.h"
#include "txn/change_log.h"
#include "txn/manager.h"
#include "txn/named_tables.h"
#include "txn/read_budget.h"
#include "txn/read_txn.h"

namespace roz::txn {

using Bytes = std::span<const std::uint8_t>;
using buffer::NamedTableState;
using page::ValueType;

enum class WriteTxnState : std::uint8_t {
  Interrupted = 0,
  IdSpaceExhausted = 1,
  Failed = 2,
  Active = 255,
};

// Records that the ALTER TABLE executor keeps in a transaction; their
// contents are its own.
struct DdlRecord {
  virtual ~DdlRecord() = default;
};

// Where a key's leaf is: its descent path and leaf. Absent means "after
// every key: append".
struct InsertLocation {
  buffer::Path path;
  PageId leaf = 0;
};

struct FoundValue {
  ValueType type;
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::string_view kNodeIdKey = "__kestrix_node_id";

// A point a write transaction can go back to. Taking it gives the
// transaction a fresh txn_id, so every page that existed at the savepoint
// is copied before its next change and stays untouched in the page map;
// going back needs no page images: the pages allocated since are dropped
// and the small state that points at the old ones is restored. The page
// map, verified keys, txn_id, cancel token and read budget are not
// captured. Releasing a savepoint is dropping it.
class WriteTxnSavepoint {
 public:
  WriteTxnSavepoint(WriteTxnSavepoint&&) = default;
  WriteTxnSavepoint& operator=(WriteTxnSavepoint&&) = default;
  WriteTxnSavepoint(const WriteTxnSavepoint&) = delete;
  WriteTxnSavepoint& operator=(const WriteTxnSavepoint&) = delete;

 private:
  friend class WriteTxn;
  WriteTxnSavepoint() = default;

  NamedTableState default_tree;
  std::optional<NamedTableState> catalog;
  NameMap<NamedTableState> tables;
  NameMap<std::pair<PageId, std::uint16_t>> table_baselines;
  std::optional<buffer::PageAllocator::Mark> allocator;
  std::size_t ddl_records_len = 0;
  std::uint64_t change_count = 0;
  bool catalog_dirty = false;
  WriteTxnState state = WriteTxnState::Active;
};

class ReadCountCharge;
class WriteTxn;

// A table resolved once for a long run of inserts into it (the writes of an
// index build), so that each insert skips the two lookups of the name. It
// holds the name and follows the table through drops, renames and
// savepoint rollbacks by resolving the name again after any of them.
class TableHandle {
 public:
  Bytes name() const { return name_bytes(name_); }

 private:
  friend class WriteTxn;
  std::string name_;
  NamedTableState* state_ = nullptr;
  std::uint64_t epoch_ = 0;
};

class WriteTxn {
 public:
  WriteTxn(WriteTxn&& other) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  WriteTxn(const WriteTxn&) = delete;
  // The rollback: releases everything and the single-writer flag.
  ~WriteTxn();

  // Tables.
  std::expected<void, StorageError> ensure_table(Bytes name);
  std::expected<void, StorageError> create_table(Bytes name);
  std::expected<void, StorageError> drop_table(Bytes name);
  std::expected<void, StorageError> rename_table(Bytes old_name, Bytes new_name);
  // The number of entries the table had.
  std::expected<std::uint64_t, StorageError> clear_table(Bytes name);
  std::expected<std::uint64_t, StorageError> table_len(Bytes name);
  // (root, writer id of the root page); none for a missing table.
  std::expected<std::optional<std::pair<PageId, TxnId>>, StorageError> table_identity(Bytes name);
  std::expected<void, StorageError> refresh_tables(std::span<const std::vector<std::uint8_t>> names);
  std::expected<void, StorageError> set_node_id(std::span<const std::uint8_t, 8> id);
  void push_ddl_record(std::unique_ptr<DdlRecord> record) { ddl_records_.push_back(std::move(record)); }

  // Keys.
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(Bytes table, Bytes key);
  // True when the key was new.
  std::expected<bool, StorageError> insert(Bytes table, Bytes key, Bytes value, bool forget_verified = true);
  // The same insert through a handle; `table_handle` fails as `ensure_table`.
  std::expected<TableHandle, StorageError> table_handle(Bytes table);
  std::expected<bool, StorageError> insert(TableHandle& table, Bytes key, Bytes value);
  // True when the key existed and was removed.
  std::expected<bool, StorageError> erase(Bytes table, Bytes key);
  // The same for many keys, strictly ascending (a DELETE's targets in key
  // order): one descent and one edit per leaf instead of per key, with the
  // per-key erase's page ownership and failure rules. Answers the number of
  // keys that existed and were removed.
  std::expected<std::uint64_t, StorageError> erase_sorted(Bytes table, std::span<const Bytes> keys);
  // None when inserted; otherwise the live value that was there.
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> insert_if_absent(Bytes table, Bytes key,
                                                                                         Bytes value);
  // The direct insert of a new row: stores the entry unless a live entry
  // has the key, and then answers false without writing anything (a chain
  // staged for a long value is freed again). Never replaces a value.
  std::expected<bool, StorageError> insert_new(Bytes table, Bytes key, Bytes value);
  // The one-descent read-modify-write of one key, for upserts and keyed
  // updates: the leaf that holds or would hold `key` is reached once. A live
  // value there is copied into `value` (an overflow value materialised) and
  // handed to `update`, which changes it and answers Replace to store it (of
  // any length; overwritten where it lies when its length stays), Keep to
  // leave the entry as it is, or Abort when the caller failed, which writes
  // nothing. An absent key is stored with `absent` when given, as insert
  // stores it, and stays absent otherwise. `update` must not use the
  // transaction.
  enum class KeyStep : std::uint8_t { Keep, Replace, Abort };
  enum class KeyOutcome : std::uint8_t { Absent, Inserted, Kept, Replaced, Aborted };
  using KeyUpdate = std::function<KeyStep(std::vector<std::uint8_t>& value)>;
  std::expected<KeyOutcome, StorageError> update_key(Bytes table, Bytes key, std::optional<Bytes> absent,
                                                     std::vector<std::uint8_t>& value, const KeyUpdate& update);

  // Visitors: (key, value) of every live entry from `start` in key order;
  // the visitor returns false to stop.
  using Visitor = std::function<std::expected<bool, StorageError>(Bytes key, Bytes value)>;
  std::expected<void, StorageError> for_each_from(Bytes table, Bytes start, const Visitor& visit);
  // The same towards the first key: every live entry below `before` (none:
  // every entry), in descending key order.
  std::expected<void, StorageError> for_each_before(Bytes table, std::optional<Bytes> before, const Visitor& visit);
  // In-place rewrites: every live entry from `start` on, in key order, is
  // handed to `rewrite` with a copy of its value (an overflow value
  // materialised) to change without changing its length. Rewritten goes
  // back where the entry lies (inside its leaf, or as a fresh chain in
  // place of the old one); Stop ends the walk; Abort ends it because the
  // caller failed, which poisons the transaction like any failure met
  // after pages changed. Each leaf the walk enters is made the
  // transaction's own first. A Rewritten value whose length changed ends the
  // walk as Abort does. Returns the entries rewritten.
  enum class RewriteStep : std::uint8_t { Continue, Rewritten, Stop, Abort };
  using Rewriter = std::function<RewriteStep(Bytes key, std::vector<std::uint8_t>& value)>;
  std::expected<std::uint64_t, StorageError> rewrite_from(Bytes table, Bytes start, const Rewriter& rewrite);
  // Every live entry of the table in key order, after every page of its
  // tree was made resident (so the walk never stops to fetch one); the
  // first visitor error ends it.
  using EntryVisitor = std::function<std::expected<void, StorageError>(Bytes key, Bytes value)>;
  std::expected<void, StorageError> for_each_entry(Bytes table, const EntryVisitor& visit);

  // The batch replace: each (key, value) written over the live entry with
  // that key, keys ascending; an absent key writes nothing. Answers the
  // number of entries actually replaced.
  using KeyValue = std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;
  std::expected<std::uint64_t, StorageError> rewrite_values(Bytes table, std::span<const KeyValue> pairs);

  // Pages.
  std::expected<void, StorageError> load_page(PageId id);
  std::expected<page::SharedPage, StorageError> fetch_page(PageId id);
  const page::Page* resident_page(PageId id) const { return pages_.find(id); }

  // Savepoints: both take a transaction id; the savepoint works in any
  // state and records it. Rolling back consumes the savepoint.
  std::expected<WriteTxnSavepoint, StorageError> savepoint();
  std::expected<void, StorageError> rollback_to(WriteTxnSavepoint savepoint);

  // A read transaction that sees this transaction's changes.
  ReadTxn read_view();

  // Makes the changes durable; returns the commit generation. The
  // transaction is gone afterwards whatever the outcome.
  static std::expected<std::uint64_t, StorageError> commit(WriteTxn&& txn);
  std::expected<std::uint64_t, StorageError> commit() && { return commit(std::move(*this)); }

  WriteTxnState state() const { return state_; }
  // What the commit answers a transaction that a failure or a cancel
  // spoiled after it changed rows (it rolls it back); nothing for one that
  // can commit.
  std::optional<StorageError> spoiled_refusal() const;
  // Poisons an Active transaction with `state` (a statement above failed
  // after changing it); a transaction already poisoned keeps its mark.
  void mark_failed(WriteTxnState state) {
    if (state_ == WriteTxnState::Active) state_ = state;
  }
  TxnId first_txn_id() const { return first_txn_id_; }
  TxnId txn_id() const { return txn_id_; }
  std::uint64_t change_count() const { return change_count_; }
  const CommitSlot& base_slot() const { return *base_slot_; }
  void set_cancel_token(buffer::SharedCancelToken token) { cancel_ = std::move(token); }
  const buffer::SharedCancelToken& cancel_token() const { return cancel_; }
  TxnManager& manager() const { return *manager_; }
  void set_read_budget(SharedReadBudget budget) { read_budget_ = std::move(budget); }
  const SharedReadBudget& read_budget() const { return read_budget_; }
  NameMap<std::vector<std::uint8_t>>& verified_keys() { return verified_keys_; }
  // Test views of the working state.
  const NamedTableState* table_state(Bytes name) const;
  const NamedTableState& default_tree() const { return default_tree_; }
  const buffer::PageAllocator& allocator() const { return allocator_; }
  const buffer::PageMap& pages() const { return pages_; }

 private:
  friend class TxnManager;

  WriteTxn(std::shared_ptr<TxnManager> manager, std::shared_ptr<const CommitSlot> base, TxnId txn_id,
           buffer::FreeList free_list, buffer::PageMap pages);

  // Forgets every tree's cached paths and lookup hint (after the
  // transaction id changed).
  void drop_cached_paths();
  // Health and cancellation, before any change.
  std::expected<void, StorageError> usable() const;
  // Poisons an Active transaction with the error's kind.
  void record_failure(const StorageError& error);
  template <typename T>
  std::expected<T, StorageError> recorded(std::expected<T, StorageError> r) {
    if (!r) record_failure(r.error());
    return r;
  }
  // change_count + 1 (when counting), then the cancel test.
  template <typename T>
  std::expected<T, StorageError> finish(T value, bool count = true) {
    if (count) ++change_count_;
    if (buffer::is_cancelled(cancel_)) {
      if (state_ == WriteTxnState::Active) state_ = WriteTxnState::Interrupted;
      return std::unexpected(StorageError(StorageError::Interrupted{}));
    }
    return value;
  }
  std::expected<void, StorageError> finish_void() {
    if (auto f = finish(0); !f) return std::unexpected(f.error());
    return {};
  }
  bool cancelled() const { return buffer::is_cancelled(cancel_); }
  buffer::btree::TreeContext tree_ctx() { return {pages_, allocator_, txn_id_}; }
  NamedTableState& loaded_table(Bytes name);
  // The state of a table, loaded first when this transaction has not yet
  // touched it: one lookup of the name in the common case. Callers check
  // `usable()` first.
  std::expected<NamedTableState*, StorageError> writable_table(Bytes name);
  void forget_verified(Bytes table);

  // Tree walks.
  std::expected<PageId, StorageError> find_leaf(PageId root, Bytes key);
  std::expected<PageId, StorageError> find_leaf_path(PageId root, Bytes key, buffer::Path& path);
  std::expected<void, StorageError> ensure_catalog();
  std::expected<void, StorageError> collect_tree_pages(PageId root);
  std::expected<void, StorageError> free_tree(PageId root);
  std::expected<void, StorageError> check_name_hash(Bytes name, std::optional<Bytes> excluded);
  // Looks `name` up in the catalog after loading its path.
  std::expected<std::optional<buffer::btree::StoredValue>, StorageError> catalog_entry(Bytes name);

  // Key operations on a tree state.
  std::expected<std::optional<std::tuple<PageId, std::uint16_t, FoundValue>>, StorageError> leaf_lookup(
      PageId leaf, Bytes key) const;
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> materialize_value(FoundValue found);
  std::expected<bool, StorageError> stage_insert(NamedTableState& state, Bytes key, ValueType type, Bytes value,
                                                 std::optional<InsertLocation>& location,
                                                 std::optional<PageId>& replaced_overflow);
  std::expected<bool, StorageError> insert_into(NamedTableState& state, Bytes key, Bytes value);

  // Overflow chains.
  struct StagedValue {
    ValueType type;
    std::vector<std::uint8_t> bytes;  // the overflow reference; empty for inline
  };
  std::expected<StagedValue, StorageError> stage_value(Bytes value);
  std::expected<void, StorageError> free_overflow_chain(PageId head);
  std::expected<std::vector<std::uint8_t>, StorageError> read_overflow(PageId head, std::uint32_t length);
  // The first key of the leaf after the one `path` leads to, none at the end.
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> next_leaf_key(const buffer::Path& path);
  std::expected<RewriteStep, StorageError> rewrite_leaf(PageId leaf, Bytes from, const Rewriter& rewrite,
                                                        ReadCountCharge& counted, std::uint64_t& rewritten,
                                                        std::vector<std::uint8_t>& last_key);

  // Commit preparation.
  // What the transaction changed in each of `tables` that it changed
  // (change_log.h); read before the commit gives up its freed pages.
  std::vector<TableChange> capture_changes(std::span<const std::string> tables);
  std::expected<bool, StorageError> slot_index_fits();
  std::expected<std::pair<PageId, std::unordered_set<std::uint32_t>>, StorageError> write_catalog_updates();

  std::shared_ptr<TxnManager> manager_;
  std::shared_ptr<const CommitSlot> base_slot_;
  buffer::PageAllocator allocator_;
  std::vector<std::unique_ptr<DdlRecord>> ddl_records_;
  NamedTableState default_tree_;
  std::optional<NamedTableState> catalog_;
  buffer::PageMap pages_;
  NameMap<NamedTableState> tables_;
  NameMap<std::pair<PageId, std::uint16_t>> table_baselines_;
  NameMap<std::vector<std::uint8_t>> verified_keys_;
  TxnId first_txn_id_;
  TxnId txn_id_;
  buffer::SharedCancelToken cancel_;
  SharedReadBudget read_budget_;
  std::uint64_t change_count_ = 0;
  bool committed_ = false;
  bool catalog_dirty_ = false;
  bool refresh_requested_ = false;
  bool moved_from_ = false;
  // Renewed whenever a table state may leave the table map (drop, rename,
  // rollback), which is when a TableHandle must resolve its name again.
  std::uint64_t table_epoch_;
  WriteTxnState state_ = WriteTxnState::Active;
  buffer::Path scratch_path_;
};

}  // namespace roz::txn
