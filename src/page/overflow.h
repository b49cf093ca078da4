// Overflow pages: the links of a chain that holds one value too long for a
// leaf cell.
//
// Body: the empty-page header of a fresh page (type Overflow, no cells), the
// next page of the chain at offset 30 (0 in the last page), on the head page
// the chain's payload digest at 36..64, then a u32 data length d at 64 and d
// data bytes from 68, zero up to the end. A chain of L bytes has
// ceil(L / 8092) pages, each full except the last. Page id 0 never starts or
// continues a chain because 0 ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "page/page.h"

namespace roz::page::overflow {

inline constexpr std::size_t kDataLengthOffset = 64;
inline constexpr std::size_t kDataOffset = 68;
inline constexpr std::size_t kDataCapacity = kPageSize - kDataOffset;

// Pages needed for a value of `length` bytes (0 for an empty value).
inline constexpr std::size_t pages_for(std::uint64_t length) {
  return static_cast<std::size_t>((length + kDataCapacity - 1) / kDataCapacity);
}

// The declared data length, unchecked.
std::uint32_t data_length(const Page& page);
// The data bytes; a declared length above the capacity is a programming
// error (chain readers test it first).
std::span<const std::uint8_t> data(const Page& page);
inline PageId next_page(const Page& page) { return page.right_child(); }

// A fresh overflow page holding `bytes` (at most kDataCapacity) and linking
// to `next`, with its checksum set.
Page build_page(PageId id, TxnId txn_id, PageId next, std::span<const std::uint8_t> bytes);

}  // namespace roz::page::overflow
