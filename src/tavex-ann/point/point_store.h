// PointStore: the validated points of one ANN index.
//
// Holds the vectors as one flat point-major array (point p at p * dim), the
// dimension, the point count (below 2^32, so internal point IDs are u32) and
// the attribute columns, one u32 code per point each. Every component is
// finite with |v| <= sqrt(FLT_MAX / (8 * dim)), which keeps every squared
// distance and dot product finite. Immutable once made but for a removed
// point's vector, zeroed in place; the vectors are zeroed before their
// memory is released.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tavex-ann/error.h"
#include "tavex-ann/storage.h"
#include "vector/metric.h"

namespace roz::tavex {

using AttributeColumns = std::vector<std::vector<std::uint32_t>>;

// The magnitude bound of a component for `dim` dimensions.
double magnitude_bound(std::uint64_t dim);

// Checks that every value is finite and within the magnitude bound; `label`
// names the vector kind in the message ("vector", "query", ...).
Result<void> check_finite_values(std::span<const float> values, std::uint64_t dim, std::string_view label);

class PointStore {
 public:
  PointStore() = default;  // no points; only as a placeholder before assignment
  static Result<PointStore> create(std::vector<float> vectors, std::uint64_t dim, AttributeColumns attributes);

  std::uint64_t dim() const { return dim_; }
  std::uint64_t point_count() const { return point_count_; }
  std::span<const float> vectors() const { return vectors_.get(); }
  std::span<const float> vector(std::uint64_t point) const {
    return std::span<const float>(vectors_.data() + point * dim_, dim_);
  }
  const AttributeColumns& attributes() const { return attributes_; }
  std::uint64_t attribute_count() const { return attributes_.size(); }
  std::uint32_t attribute_code(std::uint64_t column, std::uint64_t point) const;

  // Euclidean norms of the points for the cosine metric, empty otherwise.
  // Fails when a point is neither zero nor unit-normalised.
  Result<WipedVector<double>> exact_cosine_norms(vector::Metric metric) const;

  // Column indexes by descending number of distinct codes, ties by index.
  std::vector<std::uint64_t> attribute_split_order() const;

  // Zeroes one point's vector in place (the point stays, without a
  // direction): how a point taken out of a built index loses its copy.
  void erase_vector(std::uint64_t point) { std::fill_n(vectors_.data() + point * dim_, dim_, 0.0f); }

  // Hands the vectors over (the store is left without points).
  WipedVector<float> take_vectors() && { return std::move(vectors_); }

 private:

  WipedVector<float> vectors_;
  AttributeColumns attributes_;
  std::uint64_t dim_ = 0;
  std::uint64_t point_count_ = 0;
};

}  // namespace roz::tavex
