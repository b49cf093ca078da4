// B-tree writes inside a write transaction: copy-on-write, descent with a
// recorded path, insert or replace in a leaf, leaf and branch splits, a new
// root, the append fast path, insert-if-absent and sorted batch
// replacement.
//
// Every operation works on one tree (its NamedTableState), the
// transaction's page map, its allocator and its current transaction id.
// Pages on any path being changed must already be in the page map; loading
// them is the caller's business. A page may be edited only when its header
// writer id is the transaction id; any other page is first copied under a
// newly allocated id and its old id goes to the allocator's freed list, and
// the parent's pointer is redirected ("propagation"). Leaves have no
// sibling links: every traversal goes through a recorded path. Checksums
// are left stale; the commit recomputes them.
//
// Splits: a leaf that receives a key beyond its last one on the right edge
// of the tree gets an "append split" (a new leaf holding only the new
// cell), so ascending loads leave full leaves behind untouched. Other leaf
// splits and every branch split balance by entry count when both halves
// fit, else take the first point at or after the middle where they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/cancel_token.h"
#include "buffer/page_map.h"
#include "buffer/tree_state.h"
#include "io/storage_error.h"
#include "page/leaf_node.h"

namespace roz::buffer::btree {

using Bytes = std::span<const std::uint8_t>;
using page::ValueType;
template <typename T>
using Result = std::expected<T, io::StorageError>;

// Room for cells and slots in one page.
inline constexpr std::size_t kUsableBytes = page::kEmptyFreeBytes;
inline constexpr std::size_t kMaxKeyLength = 2048;
inline constexpr std::size_t kMaxInlineValue = 1920;
inline constexpr std::size_t kMaxValueLength = page::leaf_node::kMaxValueLength;

struct TreeContext {
  PageMap& pages;
  PageAllocator& allocator;
  io::TxnId txn_id;
};

using PagePairs = std::vector<std::pair<PageId, PageId>>;

// The id under which the page may be edited: itself when owned, else a
// fresh copy.
Result<PageId> make_writable(TreeContext& ctx, PageId id);

struct SetChildResult {
  PageId branch;
  bool right_child;
};
Result<SetChildResult> set_child(TreeContext& ctx, PageId branch, std::size_t slot, PageId child);

// Points each step of `path`, from the last to the first, at the page below
// it, storing the (possibly new) ids back into the path; returns the new
// root. Optionally collects (old, new) pairs of renamed branches and
// whether every step was a right-child step.
Result<PageId> propagate(TreeContext& ctx, Path& path, PageId child, PagePairs* renamed = nullptr,
                         bool* all_right = nullptr);

// Descent through resident pages; `path` is filled with the branch steps.
Result<PageId> find_leaf_path(const PageMap& pages, PageId root, std::uint16_t depth, Bytes key, Path& path);

enum class AppendOutcome { Appended, NotApplicable };
Result<AppendOutcome> try_append(TreeContext& ctx, NamedTableState& state, Bytes key, ValueType type,
                                 Bytes value);

struct InsertResult {
  bool inserted_new;
  // The head of the replaced value's chain when that value was an overflow
  // reference; the caller frees it.
  std::optional<PageId> replaced_overflow;
};
Result<InsertResult> insert_at_leaf(TreeContext& ctx, NamedTableState& state, Bytes key, ValueType type,
                                    Bytes value, Path& path, PageId leaf);
// The write of insert_at_leaf once the key's place in `leaf` is known
// (`at`, as leaf search answers it): the cell replaced when found, else a new
// cell inserted there. A found inline value replaced by one of the same
// length is overwritten where it lies; when the leaf was already the
// transaction's own, nothing above it changes.
Result<InsertResult> store_at(TreeContext& ctx, NamedTableState& state, Bytes key, ValueType type, Bytes value,
                              Path& path, PageId leaf, page::leaf_node::SearchResult at);

struct StoredValue {
  ValueType type;
  std::vector<std::uint8_t> bytes;
};
// Writes the key unless it holds a live value, which is then returned
// (an overflow value as its reference).
Result<std::optional<StoredValue>> insert_if_absent(TreeContext& ctx, NamedTableState& state, Bytes key,
                                                    ValueType type, Bytes value, Path& path, PageId leaf);

struct SortedEntry {
  Bytes key;
  ValueType type;
  Bytes value;
};
// Replaces the values of the keys that exist (the batch in ascending key
// order); indexes of missing keys and heads of replaced overflow chains go
// to the two lists. Returns the number replaced.
Result<std::size_t> update_sorted(TreeContext& ctx, NamedTableState& state, std::span<const SortedEntry> batch,
                                  const CancelToken* cancel, std::vector<std::size_t>& missing,
                                  std::vector<PageId>& replaced);

struct SplitResult {
  std::vector<std::uint8_t> separator;
  PageId right;
};
// `leaf` is already writable and does not hold `key` (or holds it only to
// be replaced).
Result<SplitResult> split_leaf(TreeContext& ctx, PageId leaf, Bytes key, ValueType type, Bytes value,
                               bool append);
// Carries a split up `path`; grows a new root when it reaches the top.
// With keep_path the path is left leading to the right half's rightmost
// leaf (the append path).
Result<PageId> propagate_split(TreeContext& ctx, Path& path, PageId left, std::vector<std::uint8_t> separator,
                               PageId right, std::uint16_t& depth, bool keep_path);

// Deletes never merge or redistribute: a leaf that loses its last cell is
// unlinked from its parent (unless it is the root), a branch left without
// cells is replaced by its only child, and a root branch without cells by
// its child (depth drops). Leaves may then lie at different depths.
struct DeleteResult {
  bool existed;
  // The head of the removed value's chain when it was an overflow value.
  std::optional<PageId> overflow_head;
};
// The key's cell removed from `leaf`, reached through `path`.
Result<DeleteResult> delete_at_leaf(TreeContext& ctx, NamedTableState& state, Bytes key, Path& path, PageId leaf);
// What follows the removal of a cell from writable leaf `leaf`: propagation
// and the delete path, or unlinking the emptied leaf.
Result<void> settle_leaf_delete(TreeContext& ctx, NamedTableState& state, Path& path, PageId leaf);
// Removes the child at the last step of `path` from its parent; returns
// the root.
Result<PageId> remove_child(TreeContext& ctx, Path& path, std::uint16_t& depth);
// Resident descent, then delete_at_leaf. Chains of overflow values are not
// freed: for trees of inline values.
Result<bool> erase(TreeContext& ctx, NamedTableState& state, Bytes key);
// One leaf's share of a batch erase: of `keys` (strictly ascending, the
// first one led the descent to `leaf` through `path`), the front run up to
// the leaf's last key; those present are removed in one edit of the leaf,
// which is then settled once as delete_at_leaf settles it (a leaf left
// empty is unlinked). Consumes at least the first key. Heads of removed
// overflow values go to `overflow_heads`.
struct LeafErase {
  std::size_t consumed;
  std::size_t removed;
};
Result<LeafErase> erase_leaf_run(TreeContext& ctx, NamedTableState& state, std::span<const Bytes> keys, Path& path,
                                 PageId leaf, std::vector<PageId>& overflow_heads);

// Point lookup through resident pages only.
Result<std::optional<StoredValue>> get_resident(const PageMap& pages, PageId root, Bytes key);

}  // namespace roz::buffer::btree
