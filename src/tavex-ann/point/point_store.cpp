#include "tavex-ann/point/point_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "platform/fatal.h"
#include "tavex-ann/text.h"
#include "vector/distance.h"

namespace roz::tavex {

using text::cat;

namespace {
constexpr double kFloatMax = 3.4028234663852886e38;
constexpr std::uint64_t kIdSpace = std::uint64_t{1} << 32;
}  // namespace

double magnitude_bound(std::uint64_t dim) { return std::sqrt(kFloatMax / (static_cast<double>(dim) * 8.0)); }

Result<void> check_finite_values(std::span<const float> values, std::uint64_t dim, std::string_view label) {
  if (dim == 0) return invalid_input(cat(label, " dimension must be greater than zero"));
  const double bound = magnitude_bound(dim);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    if (!std::isfinite(v) || std::fabs(static_cast<double>(v)) > bound) {
      return invalid_input(cat(label, " value at flat index ", i, " must be finite with absolute magnitude at most ",
                               text::exponential(bound), " for dimension ", dim, ", got ", text::plain(v)));
    }
  }
  return {};
}

Result<PointStore> PointStore::create(std::vector<float> vectors, std::uint64_t dim, AttributeColumns attributes) {
  WipedVector<float> owned(std::move(vectors));
  if (dim == 0) return invalid_input("vector dimension must be greater than zero");
  if (owned.size() % dim != 0) {
    return invalid_input(cat("vector data length ", owned.size(), " must be divisible by dimension ", dim));
  }
  const std::uint64_t n = owned.size() / dim;
  if (n >= kIdSpace) return overflow("point count exceeds the u32 identifier space");
  if (auto ok = check_finite_values(owned.get(), dim, "vector"); !ok) return std::unexpected(ok.error());
  for (std::size_t c = 0; c < attributes.size(); ++c) {
    if (attributes[c].size() != n) {
      return invalid_input(
          cat("attribute column ", c, " length ", attributes[c].size(), " must equal point count ", n));
    }
  }
  PointStore store;
  store.vectors_ = std::move(owned);
  store.attributes_ = std::move(attributes);
  store.dim_ = dim;
  store.point_count_ = n;
  return store;
}

std::uint32_t PointStore::attribute_code(std::uint64_t column, std::uint64_t point) const {
  platform::check(column < attributes_.size() && point < point_count_,
                  "PointStore::attribute_code: column and point must be in range");
  return attributes_[column][point];
}

Result<WipedVector<double>> PointStore::exact_cosine_norms(vector::Metric metric) const {
  WipedVector<double> norms;
  if (metric != vector::Metric::Cosine) return norms;
  std::string reason;
  if (!try_reserve(norms.get(), point_count_, reason)) {
    return overflow(cat("cannot allocate exact cosine norm cache for ", point_count_, " points: ", reason));
  }
  for (std::uint64_t p = 0; p < point_count_; ++p) {
    const auto v = vector(p);
    const double s = vector::distance::dot(v, v);
    if (s != 0.0 && std::fabs(s - 1.0) > 0.0001) {
      // `norms` is wiped on the way out.
      return invalid_format(
          cat("cosine point ", p, " must be zero or unit-normalized, got squared norm ", text::plain(s)));
    }
    norms.get().push_back(std::sqrt(s));
  }
  return norms;
}

std::vector<std::uint64_t> PointStore::attribute_split_order() const {
  std::vector<std::size_t> distinct(attributes_.size());
  for (std::size_t c = 0; c < attributes_.size(); ++c) {
    std::unordered_set<std::uint32_t> seen(attributes_[c].begin(), attributes_[c].end());
    distinct[c] = seen.size();
  }
  std::vector<std::uint64_t> order(attributes_.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return distinct[a] > distinct[b]; });
  return order;
}

}  // namespace roz::tavex
