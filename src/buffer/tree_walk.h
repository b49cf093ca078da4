// TreeWalk: a depth-first walk over every page of a B-tree that yields its
// leaves in key order, with a visited set so that a damaged tree (a page
// reached twice through two parents, or a pointer loop) is reported as
// DatabaseCorrupted instead of being walked forever.
//
// The walk keeps a stack of page ids still to visit; a branch pushes its
// right child first and its first child last, so children pop left to
// right. The stack is visible (`pending`): the scan's read-ahead looks at
// its top to find the leaves that come next. The visited set is a sparse
// bitmap, one 64-bit word per 64 consecutive page ids.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>
#include <vector>

#include "buffer/cancel_token.h"
#include "io/storage_error.h"
#include "page/branch_node.h"
#include "page/page.h"

namespace roz::buffer {

using io::PageId;

class PageBitmap {
 public:
  // True when the id was not in the set before.
  bool insert(PageId id) {
    std::uint64_t& word = words_[id / 64];
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }
  bool contains(PageId id) const {
    const auto it = words_.find(id / 64);
    return it != words_.end() && (it->second >> (id % 64) & 1) != 0;
  }

 private:
  std::unordered_map<std::uint32_t, std::uint64_t> words_;
};

class TreeWalk {
 public:
  explicit TreeWalk(PageId root) : stack_{root} {}

  // The next leaf, or null when the walk is complete. `fetch(id, pending)`
  // returns the page as a SharedPage result; `pending` is the stack.
  template <typename Fetch>
  std::expected<page::SharedPage, io::StorageError> next(Fetch&& fetch, const CancelToken* cancel) {
    using io::StorageError;
    while (true) {
      if (is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
      if (stack_.empty()) return page::SharedPage{};
      const PageId id = stack_.back();
      stack_.pop_back();
      if (!visited_.insert(id)) return std::unexpected(StorageError::DatabaseCorrupted{});
      std::expected<page::SharedPage, StorageError> p = fetch(id, std::span<const PageId>(stack_));
      if (!p) return std::unexpected(p.error());
      const std::uint16_t type = (*p)->page_type_raw();
      if (type == static_cast<std::uint16_t>(page::PageType::Leaf)) return p;
      if (type != static_cast<std::uint16_t>(page::PageType::Branch)) {
        return std::unexpected(StorageError::InvalidPageType{type, id});
      }
      const std::size_t n = (*p)->cell_count();
      stack_.push_back((*p)->right_child());
      for (std::size_t i = n; i-- > 0;) stack_.push_back(page::branch_node::child_at(**p, i));
    }
  }

  std::span<const PageId> pending() const { return stack_; }

 private:
  std::vector<PageId> stack_;
  PageBitmap visited_;
};

}  // namespace roz::buffer
