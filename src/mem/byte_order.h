// Byte order: the one string order of the lists the engine sorts in memory
// rather than in SQL (the region listing, the kinds of a similarity policy
// as re-embedding re-applies them, recall's query terms). Two strings
// compare by their UTF-8 bytes as unsigned values, the first differing
// byte deciding and a proper prefix coming first; the order is neither
// locale-aware nor case-insensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace roz::mem {

bool byte_order_less(std::string_view a, std::string_view b);

// Sorted stably in byte order, each run of equal strings reduced to its
// first.
void sort_unique_byte_order(std::vector<std::string>& items);

}  // namespace roz::mem
