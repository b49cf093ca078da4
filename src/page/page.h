// Page: the 8160-byte body every database page has, whatever it holds.
//
// Layout (little-endian): a 64-byte header (checksum, page id, type,
// transaction id, cell count, cell area start, free bytes, right child or
// next link, page hash), then the slot array of 16-bit cell offsets growing
// upward from byte 64, and the cell area growing downward from byte 8160.
// Free bytes count the gap between the two plus every hole that deleted
// cells left inside the cell area, so an insertion that does not fit in the
// gap may still fit after compaction.
//
// A page is a flat buffer with no side structures. In memory pages are
// shared by reference count (SharedPage); a writer that wants to change a
// page others still hold takes a private copy first (make_mut). The
// checksum is refreshed only by Page::new and update_checksum (the commit);
// the cell operations here and in the node files never touch it, nor the
// page hash.
//
// Every page read from the file passes validate() before use, so the node
// code may stop the process (a fatal range error) on bounds that no
// validated page can break.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/frame.h"
#include "io/ids.h"
#include "io/storage_error.h"
#include "platform/bytes.h"
#include "platform/fatal.h"

namespace roz::page {

using io::PageId;
using io::TxnId;

inline constexpr std::size_t kPageSize = 8160;
static_assert(kPageSize == io::kPageBodySize);
inline constexpr std::size_t kPageHeaderSize = 64;
// The slot array of this many slots reaches exactly the end of the body.
inline constexpr std::size_t kMaxSlots = (kPageSize - kPageHeaderSize) / 2;
// Free bytes of a page without cells.
inline constexpr std::size_t kEmptyFreeBytes = kPageSize - kPageHeaderSize;
inline constexpr std::size_t kPageHashOffset = 36;
inline constexpr std::size_t kPageHashSize = 28;

// Header field offsets.
inline constexpr std::size_t kChecksumOffset = 0;
inline constexpr std::size_t kPageIdOffset = 8;
inline constexpr std::size_t kPageTypeOffset = 12;
inline constexpr std::size_t kTxnIdOffset = 16;
inline constexpr std::size_t kCellCountOffset = 24;
inline constexpr std::size_t kCellAreaStartOffset = 26;
inline constexpr std::size_t kFreeBytesOffset = 28;
inline constexpr std::size_t kRightChildOffset = 30;

enum class PageType : std::uint16_t {
  Branch = 1,
  Leaf = 2,
  Overflow = 3,
  PendingFree = 4,
};

inline constexpr bool is_valid_page_type(std::uint16_t raw) { return raw >= 1 && raw <= 4; }

// Bytewise order, a proper prefix first. Returns <0, 0 or >0. Inline:
// searches and validation compare keys on every step; eight bytes at a
// time, as big-endian words, since keys often share a prefix longer than
// one word.
inline int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = platform::load_be<std::uint64_t>(a, i);
    const std::uint64_t y = platform::load_be<std::uint64_t>(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// How the slot offsets run; pages written by compaction, rebuilds or
// appends in key order are Descending.
enum class SlotOrder { Ascending, Descending, Unordered };

struct CellLayout {
  std::uint16_t count;
  SlotOrder order;
};

class Page {
 public:
  using Bytes = std::array<std::uint8_t, kPageSize>;

  // All zero.
  Page() : bytes_{} {}
  // Bytes left as the allocation found them, for a body that is about to be
  // overwritten whole: a load decrypts into it, and on failure it is
  // dropped unread.
  struct ForOverwrite {};
  explicit Page(ForOverwrite) {}
  // A fresh empty page with its checksum set.
  Page(PageId id, PageType type, TxnId txn_id);

  std::span<std::uint8_t, kPageSize> bytes() { return bytes_; }
  std::span<const std::uint8_t, kPageSize> bytes() const { return bytes_; }

  std::uint64_t checksum() const { return load<std::uint64_t>(kChecksumOffset); }
  PageId page_id() const { return load<std::uint32_t>(kPageIdOffset); }
  std::uint16_t page_type_raw() const { return load<std::uint16_t>(kPageTypeOffset); }
  TxnId txn_id() const { return load<std::uint64_t>(kTxnIdOffset); }
  std::uint16_t cell_count() const { return load<std::uint16_t>(kCellCountOffset); }
  std::uint16_t cell_area_start() const { return load<std::uint16_t>(kCellAreaStartOffset); }
  std::uint16_t free_bytes() const { return load<std::uint16_t>(kFreeBytesOffset); }
  PageId right_child() const { return load<std::uint32_t>(kRightChildOffset); }
  std::span<const std::uint8_t> page_hash() const {
    return std::span<const std::uint8_t>(bytes_).subspan(kPageHashOffset, kPageHashSize);
  }

  void set_page_id(PageId id) { store(kPageIdOffset, id); }
  void set_page_type(PageType type) { store(kPageTypeOffset, static_cast<std::uint16_t>(type)); }
  void set_txn_id(TxnId txn) { store(kTxnIdOffset, txn); }
  void set_cell_count(std::uint16_t n) { store(kCellCountOffset, n); }
  void set_cell_area_start(std::uint16_t a) { store(kCellAreaStartOffset, a); }
  void set_free_bytes(std::uint16_t f) { store(kFreeBytesOffset, f); }
  void set_right_child(PageId id) { store(kRightChildOffset, id); }
  void set_page_hash(std::span<const std::uint8_t> hash);

  // Offset stored in slot i; i is not compared with the cell count.
  std::uint16_t cell_pointer(std::size_t i) const {
    // Slot indexes come from a cell count that validate() bounded, or from
    // the writer's own edits, which keep it within the page.
    if (i >= kMaxSlots) [[unlikely]] platform::fatal("cell_pointer: slot index beyond the page body");
    return load<std::uint16_t>(kPageHeaderSize + 2 * i);
  }
  void set_cell_pointer(std::size_t i, std::uint16_t offset) {
    platform::check(i < kMaxSlots, "set_cell_pointer: slot index beyond the page body");
    store(kPageHeaderSize + 2 * i, offset);
  }

  // Contiguous room for one more slot and its cell; 0 when there is none.
  std::size_t gap_for_one_more_slot() const;

  // Copies the cell just below the cell area and appends its slot, when the
  // gap allows; never compacts. False leaves the page unchanged.
  bool append_cell(std::span<const std::uint8_t> cell);
  // Empties the cell area (slots, count, start, free bytes), nothing else.
  void reset_cell_area();

  void update_checksum();
  bool verify_checksum() const;

  // Structural validation of a page just read, decrypted and checksummed.
  std::expected<void, io::StorageError> validate(PageId expected_id) const;

  // First steps of every strict decode: slot count, cell area bounds, slot
  // offsets inside the cell area. Error texts are the decoders' messages.
  std::expected<CellLayout, std::string> cell_layout() const;

  // A bounds-checked view of body bytes [offset, offset + len); leaving the
  // body is a programming error. Unreachable from a file: offsets and
  // lengths read from a page are used only after validate() (or a decoder
  // of its own that bounds them first, as the integrity walk does).
  std::span<const std::uint8_t> slice(std::size_t offset, std::size_t len) const {
    if (offset > kPageSize || len > kPageSize - offset) out_of_range(offset, len);
    return std::span<const std::uint8_t>(bytes_).subspan(offset, len);
  }
  std::span<std::uint8_t> slice_mut(std::size_t offset, std::size_t len) {
    if (offset > kPageSize || len > kPageSize - offset) out_of_range(offset, len);
    return std::span<std::uint8_t>(bytes_).subspan(offset, len);
  }

  friend bool operator==(const Page&, const Page&) = default;

 private:
  [[noreturn]] static void out_of_range(std::size_t offset, std::size_t len);

  template <typename T>
  T load(std::size_t offset) const {
    return platform::load_le<T>(bytes_, offset);
  }
  template <typename T>
  void store(std::size_t offset, T value) {
    platform::store_le<T>(bytes_, offset, value);
  }

  alignas(16) Bytes bytes_;
};

using SharedPage = std::shared_ptr<Page>;

// A writable body for a page map entry: in place when the entry holds the
// only reference, otherwise the entry is switched to a private copy and the
// old block keeps serving its other holders.
Page& make_mut(SharedPage& entry);

// Overlap and free-space accounting over the cells of a page whose layout
// passed and whose every cell lies inside the body. size_of(page, offset)
// gives the size of the cell at an offset. Returns the first failure.
template <typename SizeFn>
std::optional<std::string> verify_cell_extents(const Page& page, const CellLayout& layout, SizeFn size_of);

// Marks byte ranges of a page body and tells whether a range meets one
// marked before: the overlap test of a validation pass, one word operation
// per 64 bytes of a cell, whatever order the cells lie in.
class CellAreaMap {
 public:
  // False when [start, end) overlaps a range marked before; start < end <= kPageSize.
  bool mark(std::size_t start, std::size_t end) {
    const std::size_t first = start / 64;
    const std::size_t last = (end - 1) / 64;
    const std::uint64_t from = ~std::uint64_t{0} << (start % 64);
    const std::uint64_t to = ~std::uint64_t{0} >> (63 - (end - 1) % 64);
    if (first == last) {
      const std::uint64_t mask = from & to;
      const bool clear = (words_[first] & mask) == 0;
      words_[first] |= mask;
      return clear;
    }
    std::uint64_t met = (words_[first] & from) | (words_[last] & to);
    words_[first] |= from;
    words_[last] |= to;
    for (std::size_t w = first + 1; w < last; ++w) {
      met |= words_[w];
      words_[w] = ~std::uint64_t{0};
    }
    return met == 0;
  }

 private:
  std::array<std::uint64_t, (kPageSize + 63) / 64> words_{};
};

// The address order of the cells a validation pass meets in slot order.
// Cells that each lie wholly below the one of the slot before (the order
// appends, compaction and rebuilds leave), or each wholly above it, are
// pairwise disjoint; the pass learns that without a branch per slot, and
// only cells in any other order need the area map (cells_disjoint).
class CellOrder {
 public:
  void add(std::size_t start, std::size_t end) {
    below_ = below_ & (end <= prev_start_);
    above_ = above_ & (start >= prev_end_);
    prev_start_ = start;
    prev_end_ = end;
  }
  bool disjoint_in_order() const { return below_ || above_; }

 private:
  std::size_t prev_start_ = kPageSize;
  std::size_t prev_end_ = 0;
  bool below_ = true;
  bool above_ = true;
};

// Whether the cells of slots 0..n-1 are pairwise disjoint, each cell
// [offset, offset + size_of(body, offset)) already known to lie inside the body.
template <typename SizeFn>
bool cells_disjoint(std::span<const std::uint8_t, kPageSize> body, std::size_t n, SizeFn size_of) {
  CellAreaMap used;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = platform::load_le<std::uint16_t>(body, kPageHeaderSize + 2 * i);
    if (!used.mark(offset, offset + size_of(body, offset))) return false;
  }
  return true;
}

// Rewrites the cell area without holes, keeping the slot order: slot 0
// ends up highest, offsets falling with the slot index.
template <typename SizeFn>
void compact_cells_with(Page& page, SizeFn size_of);

// Resets the cell area and appends the given encoded cells in order.
template <typename Cells>
void rebuild_cells(Page& page, const Cells& cells) {
  page.reset_cell_area();
  for (const auto& cell : cells) {
    // The callers measured the cells against an empty page first.
    if (!page.append_cell(std::span<const std::uint8_t>(cell))) {
      platform::fatal("rebuild_cells: cell data should fit");
    }
  }
}

// ---------------------------------------------------------------------------

namespace detail {

std::string overlap_message(std::size_t lower_slot, std::size_t upper_slot, std::size_t at);
std::string accounting_message(std::size_t recorded, long long expected);

struct Extent {
  std::uint32_t start;
  std::uint32_t end;
  std::uint16_t slot;
};
std::optional<std::string> verify_unordered_extents(std::vector<Extent>& extents);

// The strict decode of a node kind: its verification's failure, else every
// cell in slot order.
template <typename Cell, typename CellAt>
std::expected<std::vector<Cell>, std::string> decode_cells(const Page& page, std::optional<std::string> failure,
                                                           CellAt cell_at) {
  if (failure) return std::unexpected(std::move(*failure));
  std::vector<Cell> cells;
  cells.reserve(page.cell_count());
  for (std::size_t i = 0; i < page.cell_count(); ++i) cells.push_back(cell_at(page, i));
  return cells;
}

}  // namespace detail

template <typename SizeFn>
std::optional<std::string> verify_cell_extents(const Page& page, const CellLayout& layout, SizeFn size_of) {
  const std::size_t n = layout.count;
  long long total = 0;
  if (layout.order == SlotOrder::Unordered) {
    std::vector<detail::Extent> extents;
    extents.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t start = page.cell_pointer(i);
      const std::uint32_t size = static_cast<std::uint32_t>(size_of(page, static_cast<std::uint16_t>(start)));
      extents.push_back({start, start + size, static_cast<std::uint16_t>(i)});
      total += size;
    }
    if (auto failure = detail::verify_unordered_extents(extents)) return failure;
  } else {
    // Cells already sorted by address in one direction: compare neighbours.
    const bool ascending = layout.order == SlotOrder::Ascending;
    std::size_t prev_slot = 0;
    std::uint32_t prev_end = 0;
    for (std::size_t step = 0; step < n; ++step) {
      const std::size_t slot = ascending ? step : n - 1 - step;
      const std::uint32_t start = page.cell_pointer(slot);
      const std::uint32_t size = static_cast<std::uint32_t>(size_of(page, static_cast<std::uint16_t>(start)));
      if (step > 0 && prev_end > start) return detail::overlap_message(prev_slot, slot, start);
      prev_slot = slot;
      prev_end = start + size;
      total += size;
    }
  }
  const long long expected = static_cast<long long>(kEmptyFreeBytes) - 2 * static_cast<long long>(n) - total;
  if (static_cast<long long>(page.free_bytes()) != expected) {
    return detail::accounting_message(page.free_bytes(), expected);
  }
  return std::nullopt;
}

template <typename SizeFn>
void compact_cells_with(Page& page, SizeFn size_of) {
  const Page scratch = page;
  const std::size_t n = scratch.cell_count();
  page.reset_cell_area();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t offset = scratch.cell_pointer(i);
    const std::size_t size = size_of(scratch, offset);
    // The same cells fitted before with holes between them; validate()
    // has checked that they are disjoint and add up with the free bytes.
    if (!page.append_cell(scratch.slice(offset, size))) {
      platform::fatal("compact_cells: existing cells should fit");
    }
  }
}

}  // namespace roz::page
