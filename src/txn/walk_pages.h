// WalkPages: the page source of a range or index walk in a read transaction.
//
// Pages come from the transaction's page map when it holds them (a read
// view holds the writer's own pages there), else from the page cache or the
// file with the snapshot's checks (own id, writer no newer than the
// snapshot), and are then held here rather than in the page map: only the
// last pages asked for (buffer::HeldPages), so a walk keeps its path and its
// leaf however long its range, and lets go of them when it ends. What the
// walk reads is what the snapshot holds, as through the page map: pages of a
// snapshot never change and are not reused while it is registered.
#pragma once

#include <expected>

#include "buffer/held_pages.h"
#include "io/storage_error.h"
#include "page/page.h"
#include "txn/read_txn.h"

namespace roz::txn {

class WalkPages {
 public:
  explicit WalkPages(ReadTxn& txn) : txn_(txn) {}
  WalkPages(const WalkPages&) = delete;
  WalkPages& operator=(const WalkPages&) = delete;

  // A page for a cursor step: valid until HeldPages::kCapacity other pages
  // were asked for.
  std::expected<const page::Page*, io::StorageError> operator()(PageId id) {
    if (const page::Page* p = txn_.resident(id)) return p;
    if (const page::SharedPage* held = held_.find(id)) return held->get();
    auto p = txn_.unkept_page(id);
    if (!p) return std::unexpected(p.error());
    return held_.hold(id, std::move(*p)).get();
  }

  // The same page by reference, for a caller that reads it while the walk
  // asks for others (a leaf while its overflow values are read).
  std::expected<page::SharedPage, io::StorageError> shared(PageId id) {
    if (const page::SharedPage* held = held_.find(id)) return *held;
    return txn_.unkept_page(id);
  }

 private:
  ReadTxn& txn_;
  buffer::HeldPages held_;
};

}  // namespace roz::txn
