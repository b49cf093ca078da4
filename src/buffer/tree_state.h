// The working state of one B-tree inside a write transaction.
//
// A path is the list of branch steps of a descent, root first: the branch
// page and the child position followed in it (its cell count meaning the
// right child); the leaf is carried beside it. A tree state records the
// root, depth and entry count, and caches two paths: the path to the
// rightmost leaf (every step a right-child step), which lets ascending
// inserts skip the descent, and the path of the leaf of the last delete.
// A cached path is recorded only once its leaf and branches belong to the
// transaction; later copies of its branches are applied by remap_pages, and
// anything that moves a slot drops it. A new transaction id (a savepoint, a
// rollback to one) drops every cache, since its pages no longer belong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "io/ids.h"

namespace roz::buffer {

using io::PageId;

struct PathStep {
  PageId page;
  std::size_t slot;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

using Path = std::vector<PathStep>;

// An optional path with its leaf. Dropping keeps the vector's storage, so a
// path recorded over and over allocates once.
struct CachedPath {
  bool present = false;
  Path steps;
  PageId leaf = 0;

  void drop() { present = false; }
  void record(std::span<const PathStep> path, PageId leaf_id) {
    steps.assign(path.begin(), path.end());
    leaf = leaf_id;
    present = true;
  }
};

struct NamedTableState {
  CachedPath rightmost_path;
  CachedPath delete_path;
  std::uint64_t entry_count = 0;
  PageId root = 0;
  std::uint16_t depth = 1;

  static NamedTableState fresh(PageId root) {
    NamedTableState state;
    state.root = root;
    return state;
  }
  static NamedTableState loaded(PageId root, std::uint16_t depth, std::uint64_t entry_count) {
    NamedTableState state;
    state.root = root;
    state.depth = depth;
    state.entry_count = entry_count;
    return state;
  }

  // Renames branch steps of both cached paths after copy-on-write gave them
  // new ids: each step takes the new id of the first pair naming its id.
  void remap_pages(std::span<const std::pair<PageId, PageId>> pairs);
  // Both cached paths become absent.
  void drop_cached_paths() {
    rightmost_path.drop();
    delete_path.drop();
  }
  // A new root; both cached paths become absent.
  void reset(PageId new_root) {
    root = new_root;
    rightmost_path.drop();
    delete_path.drop();
  }
};

inline void NamedTableState::remap_pages(std::span<const std::pair<PageId, PageId>> pairs) {
  if (pairs.empty()) return;
  for (CachedPath* cached : {&rightmost_path, &delete_path}) {
    if (!cached->present) continue;
    for (PathStep& step : cached->steps) {
      for (const auto& [old_id, new_id] : pairs) {
        if (old_id == step.page) {
          step.page = new_id;
          break;
        }
      }
    }
  }
}

}  // namespace roz::buffer
