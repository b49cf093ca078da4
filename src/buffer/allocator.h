// Page ids for a write transaction: the persistent free list and the
// allocator that draws from it, then from the high-water mark.
//
// FreeList is a persistent stack of reusable page ids. Its value is five
// fields: the head chunk being consumed (ids taken from its end), how many
// of the chunk's ids remain, a shared node holding the rest of the stack,
// the total count and a count of free entries for page 0. Chunks and nodes
// are immutable once shared, so copying a list is O(1) and a copy never sees
// another copy's pops. Page 0 is special because 0 ends an overflow chain:
// allocate_nonzero sets every 0 it meets aside into the zeros count, and
// only allocate hands 0 out. Releasing a list of any length uses constant
// stack.
//
// PageAllocator belongs to one write transaction; it records every id it
// handed out (`allocated`) and every id the transaction gave up (`freed`).
// Ids never exceed 0xFFFFFFFE: 0xFFFFFFFF stays the invalid page id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "io/ids.h"
#include "io/storage_error.h"

namespace roz::buffer {

using io::PageId;

class FreeList {
 public:
  FreeList() = default;
  FreeList(const FreeList&) = default;
  FreeList(FreeList&&) noexcept = default;
  FreeList& operator=(const FreeList&) = default;
  FreeList& operator=(FreeList&&) noexcept = default;
  ~FreeList();

  // A stack handing out exactly `ids`, in that order.
  static FreeList from_ids(std::span<const PageId> ids);

  // Puts ids on top; they come out before everything already there, in
  // list order.
  void push_ids(std::span<const PageId> ids);
  void push(PageId id);
  std::optional<PageId> pop();
  std::optional<PageId> peek() const;
  // The next id other than 0; every 0 met on the way stays available.
  std::optional<PageId> pop_nonzero();
  // Records one more free entry for page 0.
  void add_zero();

  std::uint64_t total() const { return total_; }
  bool empty() const { return total_ == 0; }

 private:
  using Chunk = std::vector<PageId>;
  struct Node;

  void skip_empty();

  std::shared_ptr<const Chunk> head_;
  std::size_t head_count_ = 0;
  std::shared_ptr<Node> next_;
  std::uint64_t total_ = 0;
  std::uint64_t zeros_ = 0;
};

class PageAllocator {
 public:
  PageAllocator(FreeList free_list, PageId next_id) : free_list_(std::move(free_list)), next_id_(next_id) {}

  std::expected<PageId, io::StorageError> allocate();
  // An id other than 0, for overflow pages.
  std::expected<PageId, io::StorageError> allocate_nonzero();

  std::vector<PageId>& freed() { return freed_; }
  const std::vector<PageId>& freed() const { return freed_; }
  const std::vector<PageId>& allocated() const { return allocated_; }
  const FreeList& free_list() const { return free_list_; }
  PageId next_id() const { return next_id_; }

  // What rolling back to a savepoint restores.
  struct Mark {
    std::size_t freed_len;
    std::size_t allocated_len;
    FreeList free_list;
    PageId next_id;
  };
  Mark mark() const { return {freed_.size(), allocated_.size(), free_list_, next_id_}; }
  void rollback_to(const Mark& mark);

 private:
  std::expected<PageId, io::StorageError> from_high_water();

  std::vector<PageId> freed_;
  std::vector<PageId> allocated_;
  FreeList free_list_;
  PageId next_id_;
};

}  // namespace roz::buffer
