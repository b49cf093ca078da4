#include "page/page.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/xxhash64.h"

namespace roz::page {

Page::Page(PageId id, PageType type, TxnId txn_id) : bytes_{} {
  set_page_id(id);
  set_page_type(type);
  set_txn_id(txn_id);
  reset_cell_area();
  update_checksum();
}

void Page::set_page_hash(std::span<const std::uint8_t> hash) {
  platform::check(hash.size() == kPageHashSize, "set_page_hash: hash must be 28 bytes");
  std::memcpy(bytes_.data() + kPageHashOffset, hash.data(), kPageHashSize);
}

std::size_t Page::gap_for_one_more_slot() const {
  const std::size_t slots_end = kPageHeaderSize + 2 * (static_cast<std::size_t>(cell_count()) + 1);
  const std::size_t start = cell_area_start();
  return start > slots_end ? start - slots_end : 0;
}

bool Page::append_cell(std::span<const std::uint8_t> cell) {
  if (gap_for_one_more_slot() < cell.size()) return false;
  const auto start = static_cast<std::uint16_t>(cell_area_start() - cell.size());
  std::memcpy(bytes_.data() + start, cell.data(), cell.size());
  set_cell_area_start(start);
  const std::uint16_t n = cell_count();
  set_cell_pointer(n, start);
  set_cell_count(static_cast<std::uint16_t>(n + 1));
  set_free_bytes(static_cast<std::uint16_t>(free_bytes() - cell.size() - 2));
  return true;
}

void Page::reset_cell_area() {
  set_cell_count(0);
  set_cell_area_start(static_cast<std::uint16_t>(kPageSize));
  set_free_bytes(static_cast<std::uint16_t>(kEmptyFreeBytes));
}

void Page::update_checksum() {
  store(kChecksumOffset, platform::xxh64(std::span<const std::uint8_t>(bytes_).subspan(8)));
}

bool Page::verify_checksum() const {
  return checksum() == platform::xxh64(std::span<const std::uint8_t>(bytes_).subspan(8));
}

std::expected<void, io::StorageError> Page::validate(PageId expected_id) const {
  using E = io::StorageError;
  if (page_id() != expected_id) return std::unexpected(E::DatabaseCorrupted{});
  const std::uint16_t type = page_type_raw();
  if (!is_valid_page_type(type)) return std::unexpected(E::InvalidPageType{type, expected_id});
  bool valid = true;
  switch (static_cast<PageType>(type)) {
    case PageType::Branch: valid = branch_node::is_valid(*this); break;
    case PageType::Leaf: valid = leaf_node::is_valid(*this); break;
    case PageType::Overflow:
    case PageType::PendingFree: break;
  }
  if (!valid) return std::unexpected(E::DatabaseCorrupted{});
  return {};
}

std::expected<CellLayout, std::string> Page::cell_layout() const {
  const std::size_t n = cell_count();
  const std::size_t slots_end = kPageHeaderSize + 2 * n;
  if (n > kMaxSlots) {
    return std::unexpected("cell pointer array ends at " + std::to_string(slots_end) + ", beyond page body " +
                           std::to_string(kPageSize));
  }
  const std::size_t start = cell_area_start();
  if (start > kPageSize || start < slots_end) {
    return std::unexpected("cell area starts at " + std::to_string(start) + ", outside " +
                           std::to_string(slots_end) + "..=" + std::to_string(kPageSize));
  }
  bool ascending = true;
  bool descending = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = cell_pointer(i);
    if (offset < start || offset > kPageSize - 1) {
      return std::unexpected("cell " + std::to_string(i) + " offset " + std::to_string(offset) +
                             " lies outside cell area " + std::to_string(start) + ".." + std::to_string(kPageSize));
    }
    if (i > 0) {
      const std::size_t prev = cell_pointer(i - 1);
      ascending = ascending && prev < offset;
      descending = descending && prev > offset;
    }
  }
  SlotOrder order = SlotOrder::Unordered;
  if (ascending) {
    order = SlotOrder::Ascending;  // also zero or one slot
  } else if (descending) {
    order = SlotOrder::Descending;
  }
  return CellLayout{static_cast<std::uint16_t>(n), order};
}

// See slice(): offsets from a file are bounded before they get here.
void Page::out_of_range(std::size_t offset, std::size_t len) {
  platform::fatal("page range " + std::to_string(offset) + ".." + std::to_string(offset + len) +
                  " out of range for page body of length 8160");
}

Page& make_mut(SharedPage& entry) {
  platform::check(entry != nullptr, "make_mut: page map entry holds a page");
  // A count of 1 cannot rise behind our back: only this entry's owner could
  // add a reference. The fence orders the last reads of holders that just
  // let go before our writes.
  if (entry.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    entry = std::make_shared<Page>(*entry);
  }
  return *entry;
}

namespace detail {

std::string overlap_message(std::size_t lower_slot, std::size_t upper_slot, std::size_t at) {
  return "cells " + std::to_string(lower_slot) + " and " + std::to_string(upper_slot) + " overlap at byte " +
         std::to_string(at);
}

std::string accounting_message(std::size_t recorded, long long expected) {
  return "free-space accounting records " + std::to_string(recorded) + " bytes, expected " +
         std::to_string(expected);
}

std::optional<std::string> verify_unordered_extents(std::vector<Extent>& extents) {
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
    return a.start != b.start ? a.start < b.start : a.slot < b.slot;
  });
  for (std::size_t i = 1; i < extents.size(); ++i) {
    if (extents[i - 1].end > extents[i].start) {
      return overlap_message(extents[i - 1].slot, extents[i].slot, extents[i].start);
    }
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace roz::page
