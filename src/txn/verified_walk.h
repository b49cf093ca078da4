// Verified page reads and tree walks: how the copies of an open database
// (backup and compaction) read its committed pages straight from the file.
//
// A verified read never touches the page cache. It refuses an id at or
// above the commit's high-water mark, authenticates and decrypts the frame,
// checks the body's checksum and that the body names the id it was read
// as. The checked cell decoders test what a copy relies on and no more: the
// slot array lies inside the cell area, every cell inside the body, and no
// two cells overlap.
//
// The verified tree walk runs a stack from the root, so a branch's
// rightmost subtree is visited first (pre-order, right to left). Within one
// walk a page is reached at most once: a second path to it is
// DatabaseCorrupted, so a damaged tree can neither loop nor be copied
// twice. What a walk does with a page is left to its hooks; the walks run
// while the copy holds the single-writer flag, so the committed state does
// not change under them. Nothing here writes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

#include "io/ids.h"
#include "io/storage_error.h"
#include "page/leaf_node.h"
#include "page/page.h"

namespace roz::txn {
class TxnManager;
}

namespace roz::txn::copy {

using io::PageId;
using io::StorageError;
template <typename T>
using Result = std::expected<T, StorageError>;
using PageSet = std::unordered_set<PageId>;

struct BranchCellRef {
  std::uint64_t offset;
  PageId child;
};

struct LeafCellRef {
  std::uint32_t key_offset;
  std::uint32_t key_length;
  std::uint32_t value_offset;
  std::uint32_t value_length;
  page::ValueType type;

  std::span<const std::uint8_t> key(const page::Page& p) const { return p.slice(key_offset, key_length); }
  std::span<const std::uint8_t> value(const page::Page& p) const { return p.slice(value_offset, value_length); }
};

// Reads page `id` into `body`: PageOutOfBounds, the backend's error,
// PageTampered, ChecksumMismatch, or DatabaseCorrupted for a body that
// names another id.
Result<void> read_verified_page(TxnManager& manager, PageId id, std::uint32_t high_water, page::Page& body);

// DatabaseCorrupted for any violation; results keep slot order.
Result<std::vector<std::uint16_t>> cell_offsets_checked(const page::Page& p);
Result<std::vector<BranchCellRef>> branch_cells_checked(const page::Page& p);
Result<std::vector<LeafCellRef>> leaf_cells_checked(const page::Page& p);

struct TreeWalkHooks {
  // When a page is taken off the stack, after the walk's own visited test.
  std::function<Result<void>(PageId)> on_visit;
  // A page for which this is true is neither read nor expanded.
  std::function<bool(PageId)> skip;
  // After the verified read, before the page type is looked at.
  std::function<Result<void>(PageId)> on_read;
  // A leaf with its checked cells and the walk's visited set, which
  // overflow chains met in the leaf share.
  std::function<Result<void>(PageId, const page::Page&, std::span<const LeafCellRef>, PageSet& visited)> on_leaf;
};

Result<void> verified_tree_walk(TxnManager& manager, PageId root, std::uint32_t high_water,
                                const TreeWalkHooks& hooks);

struct CatalogTable {
  std::uint32_t name_hash;
  PageId root;
};

// Every live table of the catalog in walk order; every catalog page also
// goes into `seen`, and a page already there is DatabaseCorrupted. Two
// names sharing a hash are NamedTableHashCollision.
Result<std::vector<CatalogTable>> list_catalog_tables(TxnManager& manager, PageId catalog_root,
                                                      std::uint32_t high_water, PageSet& seen);
// Adds every leaf of the catalog to `leaves`.
Result<void> collect_catalog_leaves(TxnManager& manager, PageId catalog_root, std::uint32_t high_water,
                                    PageSet& leaves);

}  // namespace roz::txn::copy
