// Metric: the distance measure of a region's embeddings, stored in region
// rows and atom table names as its text.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "mem/memory_error.h"

namespace roz::mem {

enum class Metric : std::uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

// "cosine", "l2", "inner".
std::string_view metric_name(Metric metric);
// Exactly one of the three names, letter case significant.
std::expected<Metric, MemoryError> parse_metric(std::string_view text);

}  // namespace roz::mem
