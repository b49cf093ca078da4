#include "buffer/allocator.h"

#include <algorithm>
#include <atomic>

#include "platform/fatal.h"

namespace roz::buffer {

struct FreeList::Node {
  FreeList value;
};

namespace {

// True when `node` is the only reference; the fence orders the last reads
// of holders that just let go before we move its contents out.
template <typename T>
bool sole_owner(const std::shared_ptr<T>& node) {
  if (node.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

FreeList::~FreeList() {
  // Unlink uniquely owned nodes one by one so that a long chain is freed
  // without recursion; the first node still shared ends the walk.
  std::shared_ptr<Node> node = std::move(next_);
  while (node && sole_owner(node)) {
    std::shared_ptr<Node> rest = std::move(node->value.next_);
    node.reset();
    node = std::move(rest);
  }
}

FreeList FreeList::from_ids(std::span<const PageId> ids) {
  FreeList list;
  if (ids.empty()) return list;
  list.head_ = std::make_shared<const Chunk>(ids.rbegin(), ids.rend());
  list.head_count_ = ids.size();
  list.total_ = ids.size();
  return list;
}

void FreeList::skip_empty() {
  while (head_count_ == 0 && zeros_ == 0 && next_) {
    std::shared_ptr<Node> node = std::move(next_);
    if (sole_owner(node)) {
      *this = std::move(node->value);
    } else {
      *this = node->value;
    }
  }
  if (head_count_ == 0 && zeros_ == 0) head_.reset();
}

void FreeList::push_ids(std::span<const PageId> ids) {
  if (ids.empty()) return;
  skip_empty();
  std::shared_ptr<Node> rest;
  const std::uint64_t old_total = total_;
  if (total_ != 0) rest = std::make_shared<Node>(Node{std::move(*this)});
  head_ = std::make_shared<const Chunk>(ids.rbegin(), ids.rend());
  head_count_ = ids.size();
  next_ = std::move(rest);
  total_ = old_total + ids.size();
  zeros_ = 0;
}

void FreeList::push(PageId id) { push_ids(std::span<const PageId>(&id, 1)); }

void FreeList::add_zero() {
  ++zeros_;
  ++total_;
}

std::optional<PageId> FreeList::pop() {
  skip_empty();
  if (zeros_ > 0) {
    --zeros_;
    --total_;
    return PageId{0};
  }
  if (head_count_ == 0) return std::nullopt;
  platform::check(head_ != nullptr && head_count_ <= head_->size(), "FreeList::pop: head chunk holds its count");
  --head_count_;
  --total_;
  const PageId id = (*head_)[head_count_];
  skip_empty();
  return id;
}

std::optional<PageId> FreeList::peek() const {
  const FreeList* list = this;
  while (list != nullptr) {
    if (list->zeros_ > 0) return PageId{0};
    if (list->head_count_ > 0) return (*list->head_)[list->head_count_ - 1];
    list = list->next_ ? &list->next_->value : nullptr;
  }
  return std::nullopt;
}

std::optional<PageId> FreeList::pop_nonzero() {
  std::uint64_t skipped = 0;
  std::optional<PageId> found;
  while (true) {
    skipped += zeros_;
    total_ -= zeros_;
    zeros_ = 0;
    skip_empty();
    if (zeros_ > 0) continue;  // a deeper node brought zeros of its own
    if (head_count_ == 0) break;
    platform::check(head_ != nullptr && head_count_ <= head_->size(),
                    "FreeList::pop_nonzero: head chunk holds its count");
    --head_count_;
    --total_;
    const PageId id = (*head_)[head_count_];
    if (id != 0) {
      found = id;
      break;
    }
    ++skipped;
  }
  zeros_ += skipped;
  total_ += skipped;
  skip_empty();
  return found;
}

std::expected<PageId, io::StorageError> PageAllocator::from_high_water() {
  if (next_id_ == io::kInvalidPageId) return std::unexpected(io::StorageError::PageIdExhausted{});
  return next_id_++;
}

std::expected<PageId, io::StorageError> PageAllocator::allocate() {
  std::expected<PageId, io::StorageError> id = [&]() -> std::expected<PageId, io::StorageError> {
    if (auto reused = free_list_.pop()) return *reused;
    return from_high_water();
  }();
  if (id) allocated_.push_back(*id);
  return id;
}

std::expected<PageId, io::StorageError> PageAllocator::allocate_nonzero() {
  if (next_id_ == 0) {
    // Page 0 was never handed out; it stays free for a page that may be 0.
    free_list_.add_zero();
    next_id_ = 1;
  }
  std::expected<PageId, io::StorageError> id = [&]() -> std::expected<PageId, io::StorageError> {
    if (auto reused = free_list_.pop_nonzero()) return *reused;
    return from_high_water();
  }();
  if (id) allocated_.push_back(*id);
  return id;
}

void PageAllocator::rollback_to(const Mark& mark) {
  platform::check(mark.freed_len <= freed_.size() && mark.allocated_len <= allocated_.size(),
                  "PageAllocator::rollback_to: mark taken earlier in this transaction");
  freed_.resize(mark.freed_len);
  allocated_.resize(mark.allocated_len);
  free_list_ = mark.free_list;
  next_id_ = mark.next_id;
}

}  // namespace roz::buffer
