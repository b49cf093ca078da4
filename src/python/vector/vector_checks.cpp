#include "python/vector/vector_checks.h"

#include <bit>
#include <cstdint>
#include <string>

#include "sql/types/ascii_text.h"

namespace roz::python {

PyResult<vector::Metric> parse_metric(std::string_view name) {
  const std::string lowered = sql::ascii_lower(name);
  if (lowered == "l2" || lowered == "euclidean") return vector::Metric::L2;
  if (lowered == "ip" || lowered == "dot" || lowered == "inner" || lowered == "inner_product") {
    return vector::Metric::InnerProduct;
  }
  if (lowered == "cos" || lowered == "cosine") return vector::Metric::Cosine;
  return fail(PyFailure::value_error("unknown metric '" + lowered + "' (l2|inner|cosine)"));
}

const char* metric_name(vector::Metric metric) {
  switch (metric) {
    case vector::Metric::L2: return "l2";
    case vector::Metric::InnerProduct: return "inner";
    case vector::Metric::Cosine: return "cosine";
  }
  return "l2";
}

PyResult<void> check_finite(std::string_view label, std::span<const float> floats) {
  for (const float f : floats) {
    // Non-finite exactly when every exponent bit is set.
    if ((std::bit_cast<std::uint32_t>(f) & 0x7F800000u) == 0x7F800000u) {
      return fail(PyFailure::value_error(std::string(label) + " contains non-finite values (NaN or inf)"));
    }
  }
  return {};
}

PyResult<std::vector<float>> checked_vector(std::string_view label, const ArrayView& view) {
  const std::size_t n = view.extent(0);
  if (n >= 2 && view.step(0) != std::optional<std::int64_t>(1)) {
    return fail(PyFailure::value_error(std::string(label) + " must be C-contiguous"));
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = view.at<float>(i);
  if (auto r = check_finite(label, out); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace roz::python
