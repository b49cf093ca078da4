// Helpers for tests that build branch and leaf pages by hand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "platform/fatal.h"

namespace roz::test {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A key that sorts by `n` after `prefix` (big-endian counter).
inline std::string numbered_key(std::string_view prefix, std::uint32_t n) {
  std::string key(prefix);
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>((n >> shift) & 0xFF));
  return key;
}

// Appends leaf cells with keys "~" + counter (sorting after ordinary test
// keys) until the page's free bytes equal `target`. Each cell costs its
// size plus 2; the gap is left as small as the free bytes when there are no
// holes. Returns the number of cells added.
inline std::size_t fill_leaf_to_free(page::Page& page, std::size_t target) {
  std::size_t added = 0;
  while (page.free_bytes() > target) {
    const std::size_t remaining = page.free_bytes() - target;
    const std::size_t fixed = 2 + 7 + 5;  // slot, cell header and type, 5-byte key
    std::size_t cost = remaining > 2 * 1000 ? 1000 : (remaining > 1000 ? remaining / 2 : remaining);
    platform::check(cost >= fixed, "fill_leaf_to_free: target reachable");
    const std::string key = numbered_key("~", static_cast<std::uint32_t>(page.cell_count()));
    const std::string value(cost - fixed, 'v');
    platform::check(page::leaf_node::insert_at(page, page.cell_count(), bytes_of(key), page::ValueType::Inline,
                                               bytes_of(value)),
                    "fill_leaf_to_free: cell fits");
    ++added;
  }
  return added;
}

}  // namespace roz::test
