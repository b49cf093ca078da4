// ReadTxn: a snapshot of the database as of one commit.
//
// It holds the commit slot current when it began and sees exactly the
// pages that slot reaches; later commits never change it, because
// copy-on-write writes every change under a new page id and pages freed
// after the snapshot are not reused while it is registered in the
// manager's live-reader map. Pages enter the transaction's page map on
// first use after the checks: id below the snapshot's high-water mark, the
// page's own id as asked, its writer no newer than the snapshot. A page
// reference handed out stays valid for the transaction's life. Range and
// index walks take their pages through `unkept_page` instead, with the same
// checks, and hold only the pages they still need.
//
// A read view of a write transaction (built by WriteTxn::read_view) is a
// ReadTxn whose page map starts as a copy of the writer's dirty pages and
// whose overlay supplies the writer's table descriptors and catalog root.
//
// A ReadTxn belongs to one thread at a time and must not outlive its
// manager, on which it holds no reference count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "buffer/cancel_token.h"
#include "buffer/cursor.h"
#include "buffer/page_map.h"
#include "io/file_header.h"
#include "txn/manager.h"
#include "txn/named_tables.h"
#include "txn/read_budget.h"
#include "txn/read_counters.h"

namespace roz::txn {

struct ReadOverlay {
  NameMap<TableDescriptor> tables;
  PageId catalog_root = io::kInvalidPageId;
  std::uint64_t default_entry_count = 0;
  PageId default_root = 0;
};

class ReadTxn {
 public:
  ReadTxn(ReadTxn&& other) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ReadTxn(const ReadTxn&) = delete;
  ~ReadTxn();

  std::expected<const page::Page*, StorageError> fetch_page(PageId id);
  std::expected<void, StorageError> load_page(PageId id);
  std::expected<page::SharedPage, StorageError> page(PageId id);
  // The page held in the page map, or null.
  const page::Page* resident(PageId id) const { return pages_.find(id); }
  // How many pages the page map holds.
  std::size_t kept_pages() const { return pages_.size(); }
  // The page from the page map, else from the pool with the checks of
  // fetch_page, without entering it in the page map: for walks that hold
  // only the pages they still need.
  std::expected<page::SharedPage, StorageError> unkept_page(PageId id);
  // The value of an overflow chain whole, read as a point lookup reads it.
  std::expected<std::vector<std::uint8_t>, StorageError> read_overflow(PageId head, std::uint64_t length);

  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get(std::span<const std::uint8_t> table,
                                                                            std::span<const std::uint8_t> key);
  // Point lookup in the unnamed default tree.
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> get_default(std::span<const std::uint8_t> key);
  std::expected<TableDescriptor, StorageError> table(std::span<const std::uint8_t> name);
  // No result for a table that does not exist.
  std::expected<std::optional<std::pair<PageId, const page::Page*>>, StorageError> open_table(
      std::span<const std::uint8_t> name);
  // Every leaf of the table in key order; every page of the tree stays in
  // the page map.
  std::expected<std::vector<page::SharedPage>, StorageError> leaf_pages(std::span<const std::uint8_t> name);
  // One page straight from the file with every check, bypassing the page
  // map and the cache.
  std::expected<page::Page, StorageError> read_page_checked(PageId id);

  // A page source over this transaction for cursors.
  std::expected<const page::Page*, StorageError> operator()(PageId id) { return fetch_page(id); }

  const CommitSlot& snapshot() const { return *snapshot_; }
  std::uint64_t generation() const { return generation_; }
  TxnManager& manager() const { return *manager_; }
  const buffer::SharedCancelToken& cancel_token() const { return cancel_; }
  void set_cancel_token(buffer::SharedCancelToken token) { cancel_ = std::move(token); }
  const ReadOverlay* overlay() const { return overlay_ ? &*overlay_ : nullptr; }
  const SharedReadBudget& read_budget() const { return read_budget_; }
  void set_read_budget(SharedReadBudget budget) { read_budget_ = std::move(budget); }

 private:
  friend class TxnManager;
  friend class WriteTxn;
  friend class TableScan;
  friend read_counters::Guard read_counters::open_in_txn(ReadTxn& txn);
  friend std::vector<SharedCounterScope> read_counters::unique_scopes(const ReadTxn& txn);

  ReadTxn(TxnManager* manager, std::shared_ptr<const CommitSlot> snapshot, std::shared_ptr<NamedTableIndex> index,
          std::uint64_t generation);

  bool cancelled() const { return buffer::is_cancelled(cancel_); }
  // A page of the pool checked against the snapshot, not kept.
  std::expected<page::SharedPage, StorageError> snapshot_page(PageId id);
  std::expected<TableDescriptor, StorageError> catalog_lookup(std::span<const std::uint8_t> name);
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError> lookup(PageId root,
                                                                               std::span<const std::uint8_t> key);

  TxnManager* manager_;
  std::shared_ptr<const CommitSlot> snapshot_;
  std::shared_ptr<NamedTableIndex> table_index_;
  buffer::PageMap pages_;
  NameMap<TableDescriptor> table_cache_;
  std::uint64_t generation_;
  std::optional<ReadOverlay> overlay_;
  buffer::SharedCancelToken cancel_;
  SharedReadBudget read_budget_;
  std::vector<std::weak_ptr<ReadCounterScope>> counter_scopes_;
};

}  // namespace roz::txn
