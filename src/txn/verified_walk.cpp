#include "txn/verified_walk.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "io/file_header.h"
#include "io/frame.h"
#include "txn/manager.h"
#include "txn/named_tables.h"

namespace roz::txn::copy {

namespace {

using page::Page;
using page::PageType;

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }

struct Extent {
  std::uint64_t start;
  std::uint64_t end;
};

// True when no two extents overlap; touching extents are fine.
bool disjoint(std::vector<Extent>& extents) {
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].start < extents[i - 1].end) return false;
  }
  return true;
}

std::uint16_t u16_at(const Page& p, std::size_t offset) { return platform::load_le<std::uint16_t>(p.bytes(), offset); }
std::uint32_t u32_at(const Page& p, std::size_t offset) { return platform::load_le<std::uint32_t>(p.bytes(), offset); }

}  // namespace

Result<void> read_verified_page(TxnManager& manager, PageId id, std::uint32_t high_water, Page& body) {
  if (id >= high_water) return std::unexpected(StorageError::PageOutOfBounds{id});
  std::array<std::uint8_t, io::kFrameSize> frame;
  if (auto r = manager.io().read_page(io::frame_offset(id), frame); !r) return std::unexpected(r.error());
  if (auto d = manager.cipher().decrypt_page(id, frame, body.bytes()); !d) return std::unexpected(d.error());
  if (!body.verify_checksum()) return std::unexpected(StorageError::ChecksumMismatch{id});
  if (body.page_id() != id) return corrupted();
  return {};
}

Result<std::vector<std::uint16_t>> cell_offsets_checked(const Page& p) {
  const std::size_t n = p.cell_count();
  const std::size_t start = p.cell_area_start();
  if (n > page::kMaxSlots || start > page::kPageSize || start < page::kPageHeaderSize + 2 * n) return corrupted();
  std::vector<std::uint16_t> offsets;
  offsets.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t o = p.cell_pointer(i);
    if (o < start || o > page::kPageSize - 1) return corrupted();
    offsets.push_back(o);
  }
  return offsets;
}

Result<std::vector<BranchCellRef>> branch_cells_checked(const Page& p) {
  auto offsets = cell_offsets_checked(p);
  if (!offsets) return std::unexpected(offsets.error());
  std::vector<BranchCellRef> cells;
  std::vector<Extent> extents;
  cells.reserve(offsets->size());
  extents.reserve(offsets->size());
  for (const std::uint64_t o : *offsets) {
    if (o + 6 > page::kPageSize) return corrupted();
    const std::uint64_t end = o + 6 + u16_at(p, o + 4);
    if (end > page::kPageSize) return corrupted();
    cells.push_back({o, u32_at(p, o)});
    extents.push_back({o, end});
  }
  if (!disjoint(extents)) return corrupted();
  return cells;
}

Result<std::vector<LeafCellRef>> leaf_cells_checked(const Page& p) {
  auto offsets = cell_offsets_checked(p);
  if (!offsets) return std::unexpected(offsets.error());
  std::vector<LeafCellRef> cells;
  std::vector<Extent> extents;
  cells.reserve(offsets->size());
  extents.reserve(offsets->size());
  for (const std::uint64_t o : *offsets) {
    if (o + 6 > page::kPageSize) return corrupted();
    const std::uint64_t k = u16_at(p, o);
    const std::uint64_t v = u32_at(p, o + 2);
    // The type byte follows the key and must fit too.
    if (o + 6 + k > page::kPageSize - 1) return corrupted();
    if (o + 7 + k + v > page::kPageSize) return corrupted();
    const std::uint8_t type = p.bytes()[o + 6 + k];
    if (type > 2) return corrupted();
    cells.push_back({static_cast<std::uint32_t>(o + 6), static_cast<std::uint32_t>(k),
                     static_cast<std::uint32_t>(o + 7 + k), static_cast<std::uint32_t>(v),
                     static_cast<page::ValueType>(type)});
    extents.push_back({o, o + 7 + k + v});
  }
  if (!disjoint(extents)) return corrupted();
  return cells;
}

Result<void> verified_tree_walk(TxnManager& manager, PageId root, std::uint32_t high_water,
                                const TreeWalkHooks& hooks) {
  std::vector<PageId> stack{root};
  PageSet visited;
  auto body = std::make_unique<Page>();
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) return corrupted();
    if (hooks.on_visit) {
      if (auto r = hooks.on_visit(id); !r) return r;
    }
    if (hooks.skip && hooks.skip(id)) continue;
    if (auto r = read_verified_page(manager, id, high_water, *body); !r) return r;
    if (hooks.on_read) {
      if (auto r = hooks.on_read(id); !r) return r;
    }
    const std::uint16_t type = body->page_type_raw();
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      auto cells = branch_cells_checked(*body);
      if (!cells) return std::unexpected(cells.error());
      const PageId right = body->right_child();
      if (right == io::kInvalidPageId) return corrupted();
      for (const auto& c : *cells) stack.push_back(c.child);
      stack.push_back(right);
    } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      auto cells = leaf_cells_checked(*body);
      if (!cells) return std::unexpected(cells.error());
      if (hooks.on_leaf) {
        if (auto r = hooks.on_leaf(id, *body, *cells, visited); !r) return r;
      }
    } else {
      return std::unexpected(StorageError::InvalidPageType{type, id});
    }
  }
  return {};
}

Result<std::vector<CatalogTable>> list_catalog_tables(TxnManager& manager, PageId catalog_root,
                                                      std::uint32_t high_water, PageSet& seen) {
  std::vector<CatalogTable> tables;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> names;
  TreeWalkHooks hooks;
  hooks.on_visit = [&](PageId id) -> Result<void> {
    if (!seen.insert(id).second) return corrupted();
    return {};
  };
  hooks.on_leaf = [&](PageId, const Page& leaf, std::span<const LeafCellRef> cells, PageSet&) -> Result<void> {
    for (const auto& c : cells) {
      if (c.type == page::ValueType::Tombstone) continue;
      if (c.type != page::ValueType::Inline || c.value_length != TableDescriptor::kEncodedSize) return corrupted();
      const PageId root = platform::load_le<std::uint32_t>(c.value(leaf), 0);
      if (root == io::kInvalidPageId) return corrupted();
      const auto name = c.key(leaf);
      const std::uint32_t hash = io::table_name_hash(name);
      const auto [it, fresh] = names.try_emplace(hash, name.begin(), name.end());
      if (!fresh && !std::equal(name.begin(), name.end(), it->second.begin(), it->second.end())) {
        return std::unexpected(StorageError::NamedTableHashCollision{name_text(name), name_text(it->second), hash});
      }
      tables.push_back({hash, root});
    }
    return {};
  };
  if (auto r = verified_tree_walk(manager, catalog_root, high_water, hooks); !r) return std::unexpected(r.error());
  return tables;
}

Result<void> collect_catalog_leaves(TxnManager& manager, PageId catalog_root, std::uint32_t high_water,
                                    PageSet& leaves) {
  TreeWalkHooks hooks;
  hooks.on_leaf = [&](PageId id, const Page&, std::span<const LeafCellRef>, PageSet&) -> Result<void> {
    leaves.insert(id);
    return {};
  };
  return verified_tree_walk(manager, catalog_root, high_water, hooks);
}

}  // namespace roz::txn::copy
