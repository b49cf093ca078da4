// Branch pages: the interior nodes of a B-tree.
//
// A branch with n cells has n + 1 children: cell i holds separator s(i) and
// the child for keys below it (and at or above s(i-1)); the header's right
// child holds the keys from s(n-1) up. A key equal to a separator belongs to
// the child on its right. Cell format (little-endian): child page id u32,
// key length u16, key bytes.
//
// Valid branches have strictly increasing separators, and among their
// n + 1 children no invalid id (0xFFFFFFFF), no id equal to the page's own
// and no id twice. Child id 0 is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "page/page.h"

namespace roz::page::branch_node {

inline constexpr std::size_t kCellHeaderSize = 6;

struct Cell {
  std::span<const std::uint8_t> key;
  PageId child;
};

std::vector<std::uint8_t> build_cell(PageId child, std::span<const std::uint8_t> key);

// Number of separators <= key: the child position to follow.
std::size_t search(const Page& page, std::span<const std::uint8_t> key);

PageId child_at(const Page& page, std::size_t i);
Cell cell_at(const Page& page, std::size_t i);
void set_child(Page& page, std::size_t i, PageId child);

// After child C at position i split into left_child and right_child: a new
// separator cell (left_child, key) goes to slot min(i, n), and the pointer
// that led to C now leads to right_child. False when the page is full; the
// page is then unchanged.
bool insert_separator(Page& page, std::size_t i, PageId left_child, std::span<const std::uint8_t> key,
                      PageId right_child);

// Drops child position i with one separator; position n moves the last
// cell's child into the right child.
void remove_child(Page& page, std::size_t i);

std::size_t cell_size(const Page& page, std::uint16_t offset);
void compact_cells(Page& page);

// The strict structural rules; the first failure's message, or nothing.
std::optional<std::string> verify(const Page& page);
// The same rules, pass or fail only: what every load asks, in one pass over
// the cells with no message built (the same as !verify(page)).
bool is_valid(const Page& page);
// The strict decode: the (separator, child) pairs in slot order; the right
// child is read from the header.
std::expected<std::vector<Cell>, std::string> decode_checked(const Page& page);

}  // namespace roz::page::branch_node
