#include "page/leaf_node.h"

#include <array>
#include <cstring>

namespace roz::page::leaf_node {

namespace {

struct CellHeader {
  std::size_t key_len;
  std::size_t value_len;
};

[[gnu::always_inline]] inline CellHeader header_at(const Page& page, std::size_t offset) {
  const auto h = page.slice(offset, kCellHeaderSize);
  return {platform::load_le<std::uint16_t>(h, 0), platform::load_le<std::uint32_t>(h, 2)};
}

[[gnu::always_inline]] inline std::span<const std::uint8_t> key_at(const Page& page, std::size_t i) {
  const std::size_t offset = page.cell_pointer(i);
  return page.slice(offset + kCellHeaderSize, header_at(page, offset).key_len);
}

void write_cell(std::span<std::uint8_t> out, std::span<const std::uint8_t> key, ValueType type,
                std::span<const std::uint8_t> value) {
  platform::check(key.size() <= UINT16_MAX && value.size() <= UINT32_MAX, "leaf cell: key and value lengths fit");
  platform::store_le<std::uint16_t>(out, 0, static_cast<std::uint16_t>(key.size()));
  platform::store_le<std::uint32_t>(out, 2, static_cast<std::uint32_t>(value.size()));
  if (!key.empty()) std::memcpy(out.data() + kCellHeaderSize, key.data(), key.size());
  out[kCellHeaderSize + key.size()] = static_cast<std::uint8_t>(type);
  if (!value.empty()) std::memcpy(out.data() + kCellHeaderSize + key.size() + 1, value.data(), value.size());
}

void remove_slot(Page& page, std::size_t i, const char* what) {
  const std::size_t n = page.cell_count();
  // The index is always a search result or a slot of the loop that counts
  // the cells, both below the count.
  if (i >= n) platform::fatal(what);
  const auto h = header_at(page, page.cell_pointer(i));
  // One move of the slots above i: a delete near the front of a full leaf
  // shifts hundreds of them, and moving them one at a time through the
  // checked accessors was a large part of the delete.
  platform::check(n <= kMaxSlots, "remove_slot: the slots fit the page body");
  std::uint8_t* slots = page.bytes().data() + kPageHeaderSize;
  std::memmove(slots + 2 * i, slots + 2 * (i + 1), 2 * (n - 1 - i));
  page.set_cell_count(static_cast<std::uint16_t>(n - 1));
  page.set_free_bytes(static_cast<std::uint16_t>(page.free_bytes() + 9 + h.key_len + h.value_len));
}

std::string num(std::size_t v) { return std::to_string(v); }

}  // namespace

OverflowRef read_overflow_ref(std::span<const std::uint8_t> value) {
  platform::check(value.size() >= kOverflowRefSize, "assertion failed: data.len() >= 8");
  return {platform::load_le<std::uint32_t>(value, 0), platform::load_le<std::uint32_t>(value, 4)};
}

std::array<std::uint8_t, kOverflowRefSize> encode_overflow_ref(OverflowRef ref) {
  std::array<std::uint8_t, kOverflowRefSize> out{};
  platform::store_le<std::uint32_t>(out, 0, ref.first_page);
  platform::store_le<std::uint32_t>(out, 4, ref.total_length);
  return out;
}

std::vector<std::uint8_t> build_cell(std::span<const std::uint8_t> key, ValueType type,
                                     std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> cell(kCellHeaderSize + key.size() + 1 + value.size());
  write_cell(cell, key, type, value);
  return cell;
}

SearchResult search(const Page& page, std::span<const std::uint8_t> key) {
  std::size_t lo = 0;
  std::size_t hi = page.cell_count();
  if (hi == 0) return {false, 0};
  while (true) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = compare_keys(key, key_at(page, mid));
    if (c > 0) {
      lo = mid + 1;
      if (lo >= hi) return {false, lo};
    } else if (c == 0) {
      return {true, mid};
    } else {
      if (lo >= mid) return {false, lo};
      hi = mid;
    }
  }
}

Cell cell_at(const Page& page, std::size_t i) {
  const std::size_t offset = page.cell_pointer(i);
  const auto h = header_at(page, offset);
  const auto key = page.slice(offset + kCellHeaderSize, h.key_len);
  const std::uint8_t raw = page.slice(offset + kCellHeaderSize + h.key_len, 1)[0];
  const auto value = page.slice(offset + kCellHeaderSize + h.key_len + 1, h.value_len);
  return {key, raw <= 2 ? static_cast<ValueType>(raw) : ValueType::Inline, value};
}

bool insert_at(Page& page, std::size_t i, std::span<const std::uint8_t> key, ValueType type,
               std::span<const std::uint8_t> value) {
  const std::size_t n = page.cell_count();
  platform::check(i <= n, "insert_at: index beyond the cell count");
  const std::size_t s = kCellHeaderSize + key.size() + 1 + value.size();
  if (page.gap_for_one_more_slot() < s) {
    if (page.free_bytes() < s + 2) return false;
    compact_cells(page);
    platform::check(page.gap_for_one_more_slot() >= s, "insert_at: checked cell and slot space");
  }
  const auto start = static_cast<std::uint16_t>(page.cell_area_start() - s);
  write_cell(page.slice_mut(start, s), key, type, value);
  page.set_cell_area_start(start);
  // The gap holds one more slot, so slots i..n-1 move up by one in place.
  platform::check(n < kMaxSlots, "insert_at: one more slot fits the page body");
  std::uint8_t* slots = page.bytes().data() + kPageHeaderSize;
  std::memmove(slots + 2 * (i + 1), slots + 2 * i, 2 * (n - i));
  page.set_cell_pointer(i, start);
  page.set_cell_count(static_cast<std::uint16_t>(n + 1));
  page.set_free_bytes(static_cast<std::uint16_t>(page.free_bytes() - (s + 2)));
  return true;
}

void delete_cell_at(Page& page, std::size_t i) { remove_slot(page, i, "delete_cell_at: index out of bounds"); }

void delete_at(Page& page, std::size_t i) { remove_slot(page, i, "delete_at: index out of bounds"); }

void delete_slots(Page& page, std::span<const std::uint16_t> slots) {
  if (slots.empty()) return;
  const std::size_t n = page.cell_count();
  platform::check(n <= kMaxSlots, "delete_slots: the slots fit the page body");
  std::uint8_t* base = page.bytes().data() + kPageHeaderSize;
  // Callers pass the ascending slots of a merge over the cells.
  for (std::size_t k = 1; k < slots.size(); ++k) {
    if (slots[k] <= slots[k - 1]) platform::fatal("delete_slots: slots ascend");
  }
  if (slots.back() >= n) platform::fatal("delete_slots: slots below the count");
  std::size_t freed = 0;
  std::size_t out = slots.front();
  // Each run of kept slots between two removed ones moves down once.
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::size_t slot = slots[k];
    const auto h = header_at(page, page.cell_pointer(slot));
    freed += 9 + h.key_len + h.value_len;
    const std::size_t end = k + 1 < slots.size() ? slots[k + 1] : n;
    if (end > slot + 1) std::memmove(base + 2 * out, base + 2 * (slot + 1), 2 * (end - slot - 1));
    out += end - slot - 1;
  }
  page.set_cell_count(static_cast<std::uint16_t>(out));
  page.set_free_bytes(static_cast<std::uint16_t>(page.free_bytes() + freed));
}

bool upsert(Page& page, std::span<const std::uint8_t> key, ValueType type, std::span<const std::uint8_t> value) {
  const auto found = search(page, key);
  if (found.found) delete_cell_at(page, found.index);
  return insert_at(page, found.index, key, type, value);
}

bool insert_hinted(Page& page, std::size_t hint, std::span<const std::uint8_t> key, ValueType type,
                   std::span<const std::uint8_t> value) {
  const std::size_t n = page.cell_count();
  if (hint > n) return upsert(page, key, type, value);
  if (hint > 0 && compare_keys(key_at(page, hint - 1), key) >= 0) return upsert(page, key, type, value);
  if (hint == n) return insert_at(page, hint, key, type, value);
  if (compare_keys(key, key_at(page, hint)) < 0) return insert_at(page, hint, key, type, value);
  return upsert(page, key, type, value);
}

bool replace_at(Page& page, std::size_t i, std::span<const std::uint8_t> key, ValueType type,
                std::span<const std::uint8_t> value) {
  if (overwrite_value(page, i, type, value)) return true;
  delete_cell_at(page, i);
  return insert_at(page, i, key, type, value);
}

bool overwrite_value(Page& page, std::size_t i, ValueType type, std::span<const std::uint8_t> value) {
  const std::size_t offset = page.cell_pointer(i);
  const auto h = header_at(page, offset);
  if (h.value_len != value.size()) return false;
  auto out = page.slice_mut(offset + kCellHeaderSize + h.key_len, 1 + value.size());
  out[0] = static_cast<std::uint8_t>(type);
  if (!value.empty()) std::memcpy(out.data() + 1, value.data(), value.size());
  return true;
}

std::vector<std::uint8_t> copy_cell(const Page& page, std::size_t i) {
  const std::size_t offset = page.cell_pointer(i);
  const auto bytes = page.slice(offset, cell_size(page, static_cast<std::uint16_t>(offset)));
  return {bytes.begin(), bytes.end()};
}

std::size_t cell_size(const Page& page, std::uint16_t offset) {
  const auto h = header_at(page, offset);
  return kCellHeaderSize + h.key_len + 1 + h.value_len;
}

void compact_cells(Page& page) { compact_cells_with(page, cell_size); }

std::optional<std::string> verify(const Page& page) {
  if (page.page_type_raw() != static_cast<std::uint16_t>(PageType::Leaf)) {
    return "checked leaf decode received page type " + num(page.page_type_raw());
  }
  const auto layout = page.cell_layout();
  if (!layout) return layout.error();
  const std::size_t n = layout->count;

  std::optional<std::size_t> unordered_at;
  std::optional<std::string> overflow_failure;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = page.cell_pointer(i);
    if (offset > kPageSize - kCellHeaderSize) {
      return "leaf cell " + num(i) + " header ends at " + num(offset + kCellHeaderSize) + ", beyond page body " +
             num(kPageSize);
    }
    const auto h = header_at(page, offset);
    const std::size_t type_at = offset + kCellHeaderSize + h.key_len;
    if (type_at > kPageSize - 1) {
      return "leaf cell " + num(i) + " key ends at " + num(type_at) + ", leaving no value type byte";
    }
    const std::size_t end = type_at + 1 + h.value_len;
    if (end > kPageSize) {
      return "leaf cell " + num(i) + " value ends at " + num(end) + ", beyond page body " + num(kPageSize);
    }
    const std::uint8_t type = page.bytes()[type_at];
    if (type > 2) return "leaf cell " + num(i) + " has invalid value type " + num(type);

    if (i > 0 && !unordered_at && compare_keys(key_at(page, i), key_at(page, i - 1)) <= 0) unordered_at = i;
    if (type == static_cast<std::uint8_t>(ValueType::Overflow) && !overflow_failure) {
      if (h.value_len != kOverflowRefSize) {
        overflow_failure = "leaf cell " + num(i) + " overflow reference has " + num(h.value_len) +
                           " bytes instead of 8";
      } else {
        const auto ref = read_overflow_ref(page.slice(type_at + 1, kOverflowRefSize));
        if (ref.first_page == 0 || ref.first_page == io::kInvalidPageId) {
          overflow_failure = "leaf cell " + num(i) + " overflow reference has invalid first page " +
                             io::page_id_display(ref.first_page);
        } else if (ref.total_length > kMaxValueLength) {
          overflow_failure = "leaf cell " + num(i) + " overflow length " + num(ref.total_length) + " exceeds " +
                             num(kMaxValueLength);
        }
      }
    }
  }
  if (auto failure = verify_cell_extents(page, *layout, cell_size)) return failure;
  if (unordered_at) {
    return "leaf keys " + num(*unordered_at - 1) + " and " + num(*unordered_at) + " are not strictly ordered";
  }
  if (overflow_failure) return overflow_failure;
  return std::nullopt;
}

bool is_valid(const Page& page) {
  if (page.page_type_raw() != static_cast<std::uint16_t>(PageType::Leaf)) return false;
  const std::size_t n = page.cell_count();
  const std::size_t start = page.cell_area_start();
  if (n > kMaxSlots || start > kPageSize || start < kPageHeaderSize + 2 * n) return false;
  const std::span<const std::uint8_t, kPageSize> body = page.bytes();
  CellOrder order;
  std::span<const std::uint8_t> prev_key;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = platform::load_le<std::uint16_t>(body, kPageHeaderSize + 2 * i);
    if (offset < start || offset > kPageSize - kCellHeaderSize) return false;
    const std::size_t key_len = platform::load_le<std::uint16_t>(body, offset);
    const std::size_t value_len = platform::load_le<std::uint32_t>(body, offset + 2);
    const std::size_t type_at = offset + kCellHeaderSize + key_len;
    if (type_at > kPageSize - 1 || value_len > kPageSize - 1 - type_at) return false;
    const std::uint8_t type = body[type_at];
    if (type > 2) return false;
    const std::span<const std::uint8_t> key(body.data() + offset + kCellHeaderSize, key_len);
    if (i > 0 && compare_keys(key, prev_key) <= 0) return false;
    if (type == static_cast<std::uint8_t>(ValueType::Overflow)) {
      if (value_len != kOverflowRefSize) return false;
      const PageId first = platform::load_le<std::uint32_t>(body, type_at + 1);
      const std::uint32_t length = platform::load_le<std::uint32_t>(body, type_at + 5);
      if (first == 0 || first == io::kInvalidPageId || length > kMaxValueLength) return false;
    }
    const std::size_t end = type_at + 1 + value_len;
    order.add(offset, end);
    total += end - offset;
    prev_key = key;
  }
  if (page.free_bytes() + 2 * n + total != kEmptyFreeBytes) return false;
  return order.disjoint_in_order() || cells_disjoint(body, n, [](auto cells, std::size_t offset) {
           return kCellHeaderSize + platform::load_le<std::uint16_t>(cells, offset) + 1 +
                  platform::load_le<std::uint32_t>(cells, offset + 2);
         });
}

std::expected<std::vector<Cell>, std::string> decode_checked(const Page& page) {
  return detail::decode_cells<Cell>(page, verify(page), cell_at);
}

}  // namespace roz::page::leaf_node
