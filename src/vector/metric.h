// Metric: how two vectors are compared, as a distance (smaller is nearer).
//
// Stored as one byte in index segments; any other byte is not a metric.
#pragma once

#include <cstdint>

namespace roz::vector {

enum class Metric : std::uint8_t {
  L2 = 0,            // squared Euclidean distance
  InnerProduct = 1,  // the negated dot product
  Cosine = 2,        // one minus the cosine of the angle
};

}  // namespace roz::vector
