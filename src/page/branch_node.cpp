#include "page/branch_node.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace roz::page::branch_node {

namespace {

[[gnu::always_inline]] inline std::uint16_t key_len_at(const Page& page, std::size_t offset) {
  return platform::load_le<std::uint16_t>(page.slice(offset + 4, 2));
}

[[gnu::always_inline]] inline std::span<const std::uint8_t> key_at(const Page& page, std::size_t i) {
  const std::size_t offset = page.cell_pointer(i);
  return page.slice(offset + kCellHeaderSize, key_len_at(page, offset));
}

void remove_cell(Page& page, std::size_t i) {
  const std::size_t n = page.cell_count();
  const std::size_t k = key_len_at(page, page.cell_pointer(i));
  for (std::size_t s = i; s + 1 < n; ++s) page.set_cell_pointer(s, page.cell_pointer(s + 1));
  page.set_cell_count(static_cast<std::uint16_t>(n - 1));
  page.set_free_bytes(static_cast<std::uint16_t>(page.free_bytes() + k + 8));
}

std::string page_text(PageId id) { return io::page_id_display(id); }

}  // namespace

std::vector<std::uint8_t> build_cell(PageId child, std::span<const std::uint8_t> key) {
  platform::check(key.size() <= UINT16_MAX, "branch cell: key length fits");
  std::vector<std::uint8_t> cell(kCellHeaderSize + key.size());
  platform::store_le<std::uint32_t>(cell, 0, child);
  platform::store_le<std::uint16_t>(cell, 4, static_cast<std::uint16_t>(key.size()));
  if (!key.empty()) std::memcpy(cell.data() + kCellHeaderSize, key.data(), key.size());
  return cell;
}

std::size_t search(const Page& page, std::span<const std::uint8_t> key) {
  std::size_t lo = 0;
  std::size_t hi = page.cell_count();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_keys(key, key_at(page, mid)) >= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

PageId child_at(const Page& page, std::size_t i) {
  if (i >= page.cell_count()) return page.right_child();
  return platform::load_le<std::uint32_t>(page.slice(page.cell_pointer(i), 4));
}

Cell cell_at(const Page& page, std::size_t i) {
  const std::size_t offset = page.cell_pointer(i);
  return {page.slice(offset + kCellHeaderSize, key_len_at(page, offset)),
          platform::load_le<std::uint32_t>(page.slice(offset, 4))};
}

void set_child(Page& page, std::size_t i, PageId child) {
  if (i >= page.cell_count()) {
    page.set_right_child(child);
    return;
  }
  platform::store_le<std::uint32_t>(page.slice_mut(page.cell_pointer(i), 4), 0, child);
}

bool insert_separator(Page& page, std::size_t i, PageId left_child, std::span<const std::uint8_t> key,
                      PageId right_child) {
  const std::size_t k = key.size();
  platform::check(k <= UINT16_MAX, "insert_separator: key length fits");
  if (page.free_bytes() < k + 8) return false;
  if (page.gap_for_one_more_slot() < k + kCellHeaderSize) {
    compact_cells(page);
    // free_bytes covered the cell and its slot above, and compaction
    // turns all free bytes into the gap.
    if (page.gap_for_one_more_slot() < k + kCellHeaderSize) {
      platform::fatal("insert_separator: checked cell and slot space");
    }
  }
  const std::size_t n = page.cell_count();
  const auto start = static_cast<std::uint16_t>(page.cell_area_start() - (k + kCellHeaderSize));
  auto cell = page.slice_mut(start, k + kCellHeaderSize);
  platform::store_le<std::uint32_t>(cell, 0, left_child);
  platform::store_le<std::uint16_t>(cell, 4, static_cast<std::uint16_t>(k));
  if (k != 0) std::memcpy(cell.data() + kCellHeaderSize, key.data(), k);
  page.set_cell_area_start(start);

  const std::size_t p = std::min(i, n);
  for (std::size_t s = n; s > p; --s) page.set_cell_pointer(s, page.cell_pointer(s - 1));
  page.set_cell_pointer(p, start);
  page.set_cell_count(static_cast<std::uint16_t>(n + 1));
  page.set_free_bytes(static_cast<std::uint16_t>(page.free_bytes() - (k + 8)));
  set_child(page, i < n ? p + 1 : n + 1, right_child);
  return true;
}

void remove_child(Page& page, std::size_t i) {
  const std::size_t n = page.cell_count();
  if (i < n) {
    remove_cell(page, i);
    return;
  }
  // The tree's delete refuses a branch without cells as corrupt before it
  // edits it (btree::remove_child), so no file reaches this.
  if (n == 0) platform::fatal("cannot remove right_child from branch with 0 cells");
  page.set_right_child(child_at(page, n - 1));
  remove_cell(page, n - 1);
}

std::size_t cell_size(const Page& page, std::uint16_t offset) { return kCellHeaderSize + key_len_at(page, offset); }

void compact_cells(Page& page) { compact_cells_with(page, cell_size); }

std::optional<std::string> verify(const Page& page) {
  if (page.page_type_raw() != static_cast<std::uint16_t>(PageType::Branch)) {
    return "checked branch decode received page type " + std::to_string(page.page_type_raw());
  }
  const auto layout = page.cell_layout();
  if (!layout) return layout.error();
  const std::size_t n = layout->count;

  std::optional<std::size_t> unordered_at;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = page.cell_pointer(i);
    if (offset > kPageSize - kCellHeaderSize) {
      return "branch cell " + std::to_string(i) + " header ends at " + std::to_string(offset + kCellHeaderSize) +
             ", beyond page body " + std::to_string(kPageSize);
    }
    const std::size_t end = offset + kCellHeaderSize + key_len_at(page, offset);
    if (end > kPageSize) {
      return "branch cell " + std::to_string(i) + " key ends at " + std::to_string(end) + ", beyond page body " +
             std::to_string(kPageSize);
    }
    if (i > 0 && !unordered_at && compare_keys(key_at(page, i), key_at(page, i - 1)) <= 0) unordered_at = i;
  }
  if (auto failure = verify_cell_extents(page, *layout, cell_size)) return failure;
  if (unordered_at) {
    return "branch separator keys " + std::to_string(*unordered_at - 1) + " and " + std::to_string(*unordered_at) +
           " are not strictly ordered";
  }

  // Accounting passed, so 8 bytes per cell fit in 8096: n <= 1012.
  std::array<PageId, kEmptyFreeBytes / 8 + 1> children;
  platform::check(n + 1 <= children.size(), "branch verify: child count bounded by free-space accounting");
  for (std::size_t i = 0; i < n; ++i) children[i] = platform::load_le<std::uint32_t>(page.bytes(), page.cell_pointer(i));
  children[n] = page.right_child();

  const PageId own = page.page_id();
  bool ascending = true;
  for (std::size_t i = 0; i <= n; ++i) {
    if (children[i] == io::kInvalidPageId) return "branch child " + std::to_string(i) + " is invalid";
    if (children[i] == own) return "branch child " + std::to_string(i) + " points back to page " + page_text(own);
    ascending = ascending && (i == 0 || children[i - 1] < children[i]);
  }
  if (ascending) return std::nullopt;  // strictly ascending ids cannot repeat
  const auto end = children.begin() + static_cast<std::ptrdiff_t>(n + 1);
  std::sort(children.begin(), end);
  const auto dup = std::adjacent_find(children.begin(), end);
  if (dup != end) return "branch child duplicates page " + page_text(*dup);
  return std::nullopt;
}

bool is_valid(const Page& page) {
  if (page.page_type_raw() != static_cast<std::uint16_t>(PageType::Branch)) return false;
  const std::size_t n = page.cell_count();
  const std::size_t start = page.cell_area_start();
  if (n > kMaxSlots || start > kPageSize || start < kPageHeaderSize + 2 * n) return false;
  const std::span<const std::uint8_t, kPageSize> body = page.bytes();
  const PageId own = page.page_id();
  CellOrder order;
  std::span<const std::uint8_t> prev_key;
  std::size_t total = 0;
  bool ascending = true;
  PageId prev_child = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = platform::load_le<std::uint16_t>(body, kPageHeaderSize + 2 * i);
    if (offset < start || offset > kPageSize - kCellHeaderSize) return false;
    const std::size_t key_len = platform::load_le<std::uint16_t>(body, offset + 4);
    const std::size_t end = offset + kCellHeaderSize + key_len;
    if (end > kPageSize) return false;
    const std::span<const std::uint8_t> key(body.data() + offset + kCellHeaderSize, key_len);
    if (i > 0 && compare_keys(key, prev_key) <= 0) return false;
    order.add(offset, end);
    total += end - offset;
    prev_key = key;
    const PageId child = platform::load_le<std::uint32_t>(body, offset);
    if (child == io::kInvalidPageId || child == own) return false;
    ascending = ascending && (i == 0 || prev_child < child);
    prev_child = child;
  }
  if (page.free_bytes() + 2 * n + total != kEmptyFreeBytes) return false;
  if (!order.disjoint_in_order() && !cells_disjoint(body, n, [](auto cells, std::size_t offset) {
        return kCellHeaderSize + platform::load_le<std::uint16_t>(cells, offset + 4);
      })) {
    return false;
  }
  const PageId right = page.right_child();
  if (right == io::kInvalidPageId || right == own) return false;
  if (ascending && (n == 0 || prev_child < right)) return true;
  // Children in any order: no id twice, through a small open-addressing
  // set (accounting passed, so there are at most 1013 of them).
  constexpr std::size_t kSlots = 2048;
  std::array<PageId, kSlots> seen;
  seen.fill(io::kInvalidPageId);
  const auto insert = [&](PageId id) {
    for (std::size_t h = (id * 0x9E3779B1u) >> 21;; h = (h + 1) & (kSlots - 1)) {
      if (seen[h] == id) return false;
      if (seen[h] == io::kInvalidPageId) {
        seen[h] = id;
        return true;
      }
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!insert(platform::load_le<std::uint32_t>(body, page.cell_pointer(i)))) return false;
  }
  return insert(right);
}

std::expected<std::vector<Cell>, std::string> decode_checked(const Page& page) {
  return detail::decode_cells<Cell>(page, verify(page), cell_at);
}

}  // namespace roz::page::branch_node
