#include "mem/byte_order.h"

#include <algorithm>
#include <cstdint>

namespace roz::mem {

bool byte_order_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<std::uint8_t>(a[i]);
    const auto y = static_cast<std::uint8_t>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void sort_unique_byte_order(std::vector<std::string>& items) {
  std::ranges::stable_sort(items, byte_order_less);
  const auto [first, last] = std::ranges::unique(items);
  items.erase(first, last);
}

}  // namespace roz::mem
