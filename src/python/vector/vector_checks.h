// The checks shared by the vector functions, VectorIndex and vector
// parameters: metric names, contiguity and finiteness of input vectors.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "python/binding/failure.h"
#include "python/vector/numpy_arrays.h"
#include "vector/metric.h"

namespace roz::python {

// "l2"/"euclidean", "ip"/"dot"/"inner"/"inner_product", "cos"/"cosine", in
// any ASCII case; ValueError "unknown metric '{}' (l2|inner|cosine)".
PyResult<vector::Metric> parse_metric(std::string_view name);
// "l2", "inner" or "cosine".
const char* metric_name(vector::Metric metric);

// A copy of a one-dimensional float32 array: ValueError "{} must be
// C-contiguous" for a step other than 1 over two or more elements, then
// "{} contains non-finite values (NaN or inf)".
PyResult<std::vector<float>> checked_vector(std::string_view label, const ArrayView& view);
PyResult<void> check_finite(std::string_view label, std::span<const float> floats);

}  // namespace roz::python
