#include "tavex-ann/quantize/sq8_codes.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

namespace {

bool is_byte_value(float v) { return v >= 0.0f && v <= 255.0f && std::floor(v) == v; }

// IEEE-754 total order as an unsigned key.
std::uint32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

}  // namespace

Sq8Codes Sq8Codes::train(const PointStore& points) {
  const std::uint64_t n = points.point_count();
  const std::uint64_t d = points.dim();
  const auto values = points.vectors();
  Sq8Codes out;
  out.dim_ = d;
  out.codes_.get().resize(n * d);
  out.mins_.get().assign(d, 0.0f);
  out.scales_.get().assign(d, 1.0f);

  if (std::all_of(values.begin(), values.end(), is_byte_value)) {
    for (std::size_t i = 0; i < values.size(); ++i) out.codes_[i] = static_cast<std::uint8_t>(values[i]);
    return out;
  }

  std::vector<float> lo(d), hi(d);
  if (n < 200) {
    for (std::uint64_t j = 0; j < d; ++j) {
      lo[j] = hi[j] = values[j];
      for (std::uint64_t p = 1; p < n; ++p) {
        const float v = values[p * d + j];
        lo[j] = std::min(lo[j], v);
        hi[j] = std::max(hi[j], v);
      }
    }
  } else {
    const std::uint64_t s = std::min<std::uint64_t>(n, 10000);
    const std::uint64_t a = s / 200;
    const std::uint64_t b = std::min(s - 1, std::max(a + 1, s - a - 1));
    WipedVector<float> sample;
    sample.get().resize(s);
    for (std::uint64_t j = 0; j < d; ++j) {
      for (std::uint64_t k = 0; k < s; ++k) sample[k] = values[(k * n / s) * d + j];
      std::sort(sample.get().begin(), sample.get().end(),
                [](float x, float y) { return total_order_key(x) < total_order_key(y); });
      lo[j] = sample[a];
      hi[j] = sample[b];
    }
  }
  for (std::uint64_t j = 0; j < d; ++j) {
    out.mins_[j] = lo[j];
    const double diff = static_cast<double>(hi[j]) - static_cast<double>(lo[j]);
    const float scale = static_cast<float>(diff / 255.0);
    // A difference too small to survive the division must not give a zero
    // step: the codes would divide by zero and the store would not load.
    out.scales_[j] = (diff > 0.0 && scale > 0.0f) ? scale : 1.0f;
  }
  for (std::uint64_t p = 0; p < n; ++p) {
    for (std::uint64_t j = 0; j < d; ++j) {
      const double u = (static_cast<double>(values[p * d + j]) - static_cast<double>(out.mins_[j])) /
                       static_cast<double>(out.scales_[j]);
      out.codes_[p * d + j] = static_cast<std::uint8_t>(std::clamp(std::round(u), 0.0, 255.0));
    }
  }
  return out;
}

Result<Sq8Codes> Sq8Codes::from_parts(std::vector<std::uint8_t> codes, std::vector<float> mins,
                                      std::vector<float> scales, std::uint64_t dim) {
  Sq8Codes out;
  out.codes_ = WipedVector<std::uint8_t>(std::move(codes));
  out.mins_ = WipedVector<float>(std::move(mins));
  out.scales_ = WipedVector<float>(std::move(scales));
  out.dim_ = dim;
  if (dim == 0) return invalid_format("SQ8 dimension must be greater than zero");
  if (out.mins_.size() != dim || out.scales_.size() != dim) {
    return invalid_format(cat("SQ8 mins/scales lengths (", out.mins_.size(), "/", out.scales_.size(),
                              ") must equal dimension ", dim));
  }
  if (out.codes_.size() % dim != 0) {
    return invalid_format(cat("SQ8 code length ", out.codes_.size(), " must be divisible by dimension ", dim));
  }
  if (out.codes_.size() / dim > 4294967295ULL) return overflow("SQ8 point count exceeds the u32 identifier space");
  for (std::uint64_t j = 0; j < dim; ++j) {
    if (!std::isfinite(out.mins_[j])) return invalid_format(cat("SQ8 minimum for dimension ", j, " is not finite"));
  }
  for (std::uint64_t j = 0; j < dim; ++j) {
    const float s = out.scales_[j];
    if (!std::isfinite(s) || !(s > 0.0f)) {
      return invalid_format(
          cat("SQ8 scale for dimension ", j, " must be finite and positive, got ", text::plain(s)));
    }
  }
  const double bound = magnitude_bound(dim);
  for (std::size_t i = 0; i < out.codes_.size(); ++i) {
    const std::size_t j = i % dim;
    const float c = out.codes_[i];
    const double wide = static_cast<double>(out.scales_[j]) * c + static_cast<double>(out.mins_[j]);
    const float fused = std::fma(c, out.scales_[j], out.mins_[j]);
    if (!std::isfinite(wide) || std::fabs(wide) > bound || !std::isfinite(fused) ||
        std::fabs(static_cast<double>(fused)) > bound) {
      return invalid_format(cat("SQ8 reconstructed value at flat index ", i,
                                " must remain finite with absolute magnitude at most ", text::exponential(bound),
                                " for dimension ", dim, ", got ", text::plain(wide)));
    }
  }
  return out;
}

Result<Sq8Codes> Sq8Codes::empty(std::uint64_t dim) {
  return from_parts({}, std::vector<float>(dim, 0.0f), std::vector<float>(dim, 1.0f), dim);
}

}  // namespace roz::tavex
