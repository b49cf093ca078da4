// Sq8Codes: 8-bit scalar quantisation of the index's vectors.
//
// Every component of every point is one byte; code c of dimension j stands
// for the fused c * scales[j] + mins[j] in 32-bit floats. mins are finite,
// scales finite and positive. Training is deterministic (the reassembly of a
// persisted index retrains and compares byte for byte). An index that keeps
// no codes holds the empty store: no codes, mins 0 and scales 1. All three
// arrays are zeroed before release.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "tavex-ann/error.h"
#include "tavex-ann/point/point_store.h"
#include "tavex-ann/storage.h"

namespace roz::tavex {

class Sq8Codes {
 public:
  Sq8Codes() = default;  // no points; only as a placeholder before assignment
  static Sq8Codes train(const PointStore& points);
  static Result<Sq8Codes> from_parts(std::vector<std::uint8_t> codes, std::vector<float> mins,
                                     std::vector<float> scales, std::uint64_t dim);
  static Result<Sq8Codes> empty(std::uint64_t dim);

  std::uint64_t dim() const { return dim_; }
  std::uint64_t coded_points() const { return dim_ == 0 ? 0 : codes_.size() / dim_; }
  std::span<const std::uint8_t> codes() const { return codes_.get(); }
  std::span<const std::uint8_t> code(std::uint64_t point) const {
    return std::span<const std::uint8_t>(codes_.data() + point * dim_, dim_);
  }
  // Zeroes one point's code, when the point is coded.
  void erase_code(std::uint64_t point) {
    if (point < coded_points()) std::fill_n(codes_.data() + point * dim_, dim_, std::uint8_t{0});
  }
  std::span<const float> mins() const { return mins_.get(); }
  std::span<const float> scales() const { return scales_.get(); }

 private:

  WipedVector<std::uint8_t> codes_;
  WipedVector<float> mins_;
  WipedVector<float> scales_;
  std::uint64_t dim_ = 0;
};

}  // namespace roz::tavex
