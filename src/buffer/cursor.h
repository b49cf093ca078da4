// Cursor: a position in a B-tree, stepping through its entries in key
// order across leaf boundaries.
//
// A cursor is the path of branch steps from the root to its leaf (branch
// page, child position taken), the leaf and a slot. It holds no page
// references: it reads pages through a PageSource, whose pages must stay
// valid while the cursor is used (a transaction's page map keeps them
// alive). Trees read from the file are not trusted to be acyclic: a page
// already on the path is reported as DatabaseCorrupted, and a page of any
// kind other than branch or leaf as InvalidPageType.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "buffer/page_map.h"
#include "buffer/tree_state.h"
#include "io/storage_error.h"
#include "page/page.h"

namespace roz::buffer {

using PageResult = std::expected<const page::Page*, io::StorageError>;

// A borrowed callable PageId -> PageResult; the callable must outlive it.
class PageSource {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, PageSource>)
  PageSource(F& fn)  // NOLINT: implicit by design
      : ctx_(static_cast<void*>(&fn)), call_([](void* ctx, PageId id) -> PageResult { return (*static_cast<F*>(ctx))(id); }) {}

  PageResult operator()(PageId id) const { return call_(ctx_, id); }

 private:
  void* ctx_;
  PageResult (*call_)(void*, PageId);
};

// The page source of a map that already holds the whole tree: a missing
// page is PageOutOfBounds.
struct ResidentSource {
  const PageMap& pages;
  PageResult operator()(PageId id) const;
};

class Cursor {
 public:
  // First entry with key >= `key`.
  static std::expected<Cursor, io::StorageError> seek(PageSource source, PageId root, std::span<const std::uint8_t> key);
  // First entry of the tree.
  static std::expected<Cursor, io::StorageError> seek_first(PageSource source, PageId root);
  // Last entry with key < `key`, for walks towards the first key.
  static std::expected<Cursor, io::StorageError> seek_before(PageSource source, PageId root,
                                                             std::span<const std::uint8_t> key);
  // Last entry of the tree.
  static std::expected<Cursor, io::StorageError> seek_last(PageSource source, PageId root);

  // To the first entry of the following leaf; true when the cursor names an
  // entry afterwards.
  std::expected<bool, io::StorageError> next(PageSource source);
  // To the next entry, crossing leaf boundaries.
  std::expected<bool, io::StorageError> next_resident(PageSource source);
  // To the last entry of the preceding leaf; true when the cursor names an
  // entry afterwards (false also on an empty leaf, which the caller steps over).
  std::expected<bool, io::StorageError> prev(PageSource source);

  bool valid() const { return valid_; }
  PageId leaf() const { return leaf_; }
  std::uint16_t slot() const { return slot_; }
  const Path& path() const { return path_; }

 private:
  bool on_path(PageId id) const;
  // The descent towards `key`, recording the path; the leaf it ends on.
  PageResult descend(PageSource source, PageId root, std::span<const std::uint8_t> key);
  // Leftmost descent from `start`, appending to the path.
  std::expected<bool, io::StorageError> descend_leftmost(PageSource source, PageId start);
  // Rightmost descent from `start`, appending to the path.
  std::expected<bool, io::StorageError> descend_rightmost(PageSource source, PageId start);

  Path path_;
  PageId leaf_ = 0;
  std::uint16_t slot_ = 0;
  bool valid_ = false;
};

}  // namespace roz::buffer
