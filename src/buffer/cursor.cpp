#include "buffer/cursor.h"

#include <algorithm>

#include "page/branch_node.h"
#include "page/leaf_node.h"

namespace roz::buffer {

namespace {

using io::StorageError;
using page::Page;
using page::PageType;

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(PageType::Leaf);

}  // namespace

PageResult ResidentSource::operator()(PageId id) const {
  const Page* p = pages.find(id);
  if (p == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
  return p;
}

bool Cursor::on_path(PageId id) const {
  for (const PathStep& step : path_) {
    if (step.page == id) return true;
  }
  return false;
}

PageResult Cursor::descend(PageSource source, PageId root, std::span<const std::uint8_t> key) {
  PageId id = root;
  while (true) {
    if (on_path(id)) return std::unexpected(StorageError::DatabaseCorrupted{});
    auto p = source(id);
    if (!p) return std::unexpected(p.error());
    const std::uint16_t type = (*p)->page_type_raw();
    if (type == kBranch) {
      const std::size_t i = page::branch_node::search(**p, key);
      path_.push_back({id, i});
      id = page::branch_node::child_at(**p, i);
      continue;
    }
    if (type != kLeaf) return std::unexpected(StorageError::InvalidPageType{type, id});
    leaf_ = id;
    return *p;
  }
}

std::expected<Cursor, StorageError> Cursor::seek(PageSource source, PageId root, std::span<const std::uint8_t> key) {
  Cursor c;
  auto leaf = c.descend(source, root, key);
  if (!leaf) return std::unexpected(leaf.error());
  const std::size_t n = (*leaf)->cell_count();
  const auto found = page::leaf_node::search(**leaf, key);
  c.slot_ = static_cast<std::uint16_t>(found.index);
  c.valid_ = found.index < n;
  if (n > 0 && found.index == n) {
    auto moved = c.next(source);
    if (!moved) return std::unexpected(moved.error());
  }
  return c;
}

std::expected<Cursor, StorageError> Cursor::seek_first(PageSource source, PageId root) {
  Cursor c;
  auto found = c.descend_leftmost(source, root);
  if (!found) return std::unexpected(found.error());
  return c;
}

std::expected<bool, StorageError> Cursor::descend_leftmost(PageSource source, PageId start) {
  PageId id = start;
  while (true) {
    if (on_path(id)) return std::unexpected(StorageError::DatabaseCorrupted{});
    auto p = source(id);
    if (!p) return std::unexpected(p.error());
    const std::uint16_t type = (*p)->page_type_raw();
    if (type == kBranch) {
      path_.push_back({id, 0});
      id = page::branch_node::child_at(**p, 0);
      continue;
    }
    if (type != kLeaf) return std::unexpected(StorageError::InvalidPageType{type, id});
    leaf_ = id;
    slot_ = 0;
    valid_ = (*p)->cell_count() != 0;
    return valid_;
  }
}

std::expected<Cursor, StorageError> Cursor::seek_before(PageSource source, PageId root,
                                                       std::span<const std::uint8_t> key) {
  Cursor c;
  auto leaf = c.descend(source, root, key);
  if (!leaf) return std::unexpected(leaf.error());
  const auto found = page::leaf_node::search(**leaf, key);
  if (found.index > 0) {
    c.slot_ = static_cast<std::uint16_t>(found.index - 1);
    c.valid_ = true;
    return c;
  }
  // Every key of this leaf is >= `key`: the answer is the last entry of an
  // earlier, non-empty leaf.
  while (true) {
    auto moved = c.prev(source);
    if (!moved) return std::unexpected(moved.error());
    if (*moved || c.path_.empty()) return c;
  }
}

std::expected<Cursor, StorageError> Cursor::seek_last(PageSource source, PageId root) {
  Cursor c;
  auto found = c.descend_rightmost(source, root);
  if (!found) return std::unexpected(found.error());
  while (!*found && !c.path_.empty()) {
    found = c.prev(source);
    if (!found) return std::unexpected(found.error());
  }
  return c;
}

std::expected<bool, StorageError> Cursor::descend_rightmost(PageSource source, PageId start) {
  PageId id = start;
  while (true) {
    if (on_path(id)) return std::unexpected(StorageError::DatabaseCorrupted{});
    auto p = source(id);
    if (!p) return std::unexpected(p.error());
    const std::uint16_t type = (*p)->page_type_raw();
    if (type == kBranch) {
      const std::size_t n = (*p)->cell_count();
      path_.push_back({id, n});
      id = page::branch_node::child_at(**p, n);
      continue;
    }
    if (type != kLeaf) return std::unexpected(StorageError::InvalidPageType{type, id});
    const std::size_t n = (*p)->cell_count();
    leaf_ = id;
    slot_ = static_cast<std::uint16_t>(n == 0 ? 0 : n - 1);
    valid_ = n != 0;
    return valid_;
  }
}

std::expected<bool, StorageError> Cursor::prev(PageSource source) {
  while (!path_.empty()) {
    const PathStep step = path_.back();
    path_.pop_back();
    if (step.slot == 0) continue;
    auto b = source(step.page);
    if (!b) return std::unexpected(b.error());
    const std::size_t slot = std::min<std::size_t>(step.slot, (*b)->cell_count()) - 1;
    path_.push_back({step.page, slot});
    return descend_rightmost(source, page::branch_node::child_at(**b, slot));
  }
  valid_ = false;
  return false;
}

std::expected<bool, StorageError> Cursor::next(PageSource source) {
  while (!path_.empty()) {
    const PathStep step = path_.back();
    path_.pop_back();
    auto b = source(step.page);
    if (!b) return std::unexpected(b.error());
    const std::size_t n = (*b)->cell_count();
    if (step.slot >= n) continue;
    path_.push_back({step.page, step.slot + 1});
    return descend_leftmost(source, page::branch_node::child_at(**b, step.slot + 1));
  }
  valid_ = false;
  return false;
}

std::expected<bool, StorageError> Cursor::next_resident(PageSource source) {
  if (!valid_) return false;
  auto leaf = source(leaf_);
  if (!leaf) return std::unexpected(leaf.error());
  if (static_cast<std::size_t>(slot_) + 1 < (*leaf)->cell_count()) {
    ++slot_;
    return true;
  }
  return next(source);
}

}  // namespace roz::buffer
