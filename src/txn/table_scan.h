// TableScan: the page source of a full table scan in a read transaction.
//
// A scan walks the tree with a TreeWalk and asks for each page in turn.
// Pages come from the transaction's page map, else the page cache, else
// the file; they are checked against the snapshot (own id, writer no newer
// than the snapshot) but not kept in the page map, so a scan does not grow
// the transaction with every leaf. When a leaf is found in the cache, the
// leaves that the walk will ask for next (the top of its stack) are taken
// from the cache under the same lock acquisition, up to 31 of them: the
// read-ahead never reads the file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "io/storage_error.h"
#include "page/page.h"
#include "txn/read_txn.h"

namespace roz::txn {

class TableScan {
 public:
  static constexpr std::size_t kReadAhead = 31;

  explicit TableScan(ReadTxn& txn) : txn_(txn) { prefetched_.reserve(kReadAhead); }

  // The page the walk processes next; `pending` is the walk's stack, the
  // next pages at its end.
  std::expected<page::SharedPage, io::StorageError> next_leaf(PageId id, std::span<const PageId> pending);

 private:
  std::expected<page::SharedPage, io::StorageError> checked(PageId id, page::SharedPage page) const;

  ReadTxn& txn_;
  // Stack of read-ahead pages, the next one at the end.
  std::vector<std::pair<PageId, page::SharedPage>> prefetched_;
};

}  // namespace roz::txn
