// Leaf pages: the key-value entries of a B-tree, in key order.
//
// Cell format (little-endian): key length u16, value length u32, key bytes,
// value type u8, value bytes. A cell takes 7 + k + v bytes plus its 2-byte
// slot. A value is stored inline, as an 8-byte overflow reference (head
// page id u32, total length u32) to a chain of overflow pages, or is a
// tombstone. Slots are in strictly increasing key order.
//
// Insertions that do not fit return false. For insert_at the page is then
// unchanged; upsert and replace_at have already removed the old cell of the
// key, so their caller must place the new cell by splitting, never stop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "page/page.h"

namespace roz::page {

enum class ValueType : std::uint8_t {
  Inline = 0,
  Overflow = 1,
  Tombstone = 2,
};

}  // namespace roz::page

namespace roz::page::leaf_node {

inline constexpr std::size_t kCellHeaderSize = 6;
inline constexpr std::size_t kOverflowRefSize = 8;
inline constexpr std::uint32_t kMaxValueLength = 1u << 30;

struct Cell {
  std::span<const std::uint8_t> key;
  ValueType value_type;
  std::span<const std::uint8_t> value;
};

struct OverflowRef {
  PageId first_page;
  std::uint32_t total_length;
};

// Reads a reference from the first 8 value bytes.
OverflowRef read_overflow_ref(std::span<const std::uint8_t> value);
std::array<std::uint8_t, kOverflowRefSize> encode_overflow_ref(OverflowRef ref);

struct SearchResult {
  bool found;
  // The slot holding the key, or where it would be inserted.
  std::size_t index;
};

std::vector<std::uint8_t> build_cell(std::span<const std::uint8_t> key, ValueType type,
                                     std::span<const std::uint8_t> value);

SearchResult search(const Page& page, std::span<const std::uint8_t> key);
// A stored type byte of 3 or more reads as Inline; validated pages hold none.
Cell cell_at(const Page& page, std::size_t i);

bool insert_at(Page& page, std::size_t i, std::span<const std::uint8_t> key, ValueType type,
               std::span<const std::uint8_t> value);
// Removes slot i; its bytes stay behind as a hole until compaction.
void delete_cell_at(Page& page, std::size_t i);
// The same removal as used by a tree delete.
void delete_at(Page& page, std::size_t i);
// Removes the listed slots (ascending, each below the count) in one move of
// the slots that stay; the cells' bytes stay behind as holes, as delete_at
// leaves them.
void delete_slots(Page& page, std::span<const std::uint16_t> slots);
bool upsert(Page& page, std::span<const std::uint8_t> key, ValueType type, std::span<const std::uint8_t> value);
// Inserts at the slot the caller expects (the append position of ordered
// loads) with at most two comparisons, else falls back to upsert.
bool insert_hinted(Page& page, std::size_t hint, std::span<const std::uint8_t> key, ValueType type,
                   std::span<const std::uint8_t> value);
bool replace_at(Page& page, std::size_t i, std::span<const std::uint8_t> key, ValueType type,
                std::span<const std::uint8_t> value);
// Rewrites type and value of cell i in place when the length is unchanged.
bool overwrite_value(Page& page, std::size_t i, ValueType type, std::span<const std::uint8_t> value);
std::vector<std::uint8_t> copy_cell(const Page& page, std::size_t i);

std::size_t cell_size(const Page& page, std::uint16_t offset);
void compact_cells(Page& page);

// The strict structural rules; the first failure's message, or nothing.
std::optional<std::string> verify(const Page& page);
// The same rules, pass or fail only: what every load asks, in one pass over
// the cells with no message built (the same as !verify(page)).
bool is_valid(const Page& page);
// The strict decode: the cells in slot order.
std::expected<std::vector<Cell>, std::string> decode_checked(const Page& page);

}  // namespace roz::page::leaf_node
