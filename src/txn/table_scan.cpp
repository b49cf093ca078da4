#include "txn/table_scan.h"

namespace roz::txn {

std::expected<page::SharedPage, io::StorageError> TableScan::checked(PageId id, page::SharedPage page) const {
  if (page->page_id() != id || page->txn_id() > txn_.snapshot().txn_id) {
    return std::unexpected(io::StorageError(io::StorageError::DatabaseCorrupted{}));
  }
  return page;
}

std::expected<page::SharedPage, io::StorageError> TableScan::next_leaf(PageId id, std::span<const PageId> pending) {
  page::SharedPage candidate;
  if (!prefetched_.empty()) {
    if (prefetched_.back().first == id) {
      candidate = std::move(prefetched_.back().second);
      prefetched_.pop_back();
    } else {
      prefetched_.clear();
    }
  }
  if (const page::SharedPage* held = txn_.pages_.entry(id)) return *held;
  if (candidate) return checked(id, std::move(candidate));
  const PageId hwm = txn_.snapshot().high_water_mark;
  if (id >= hwm) return std::unexpected(io::StorageError::PageOutOfBounds{id});
  if (auto hit = txn_.manager().cached_with_read_ahead(id, pending, hwm, kReadAhead, prefetched_)) {
    return checked(id, std::move(hit));
  }
  auto loaded = txn_.manager().pool_page(id);
  if (!loaded) return loaded;
  return checked(id, std::move(*loaded));
}

}  // namespace roz::txn
