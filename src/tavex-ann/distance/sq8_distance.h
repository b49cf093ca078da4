// Kernels of the search side over quantised and binary codes.
//
// `sq8_squared_distance` is the squared L2 distance between a query and the
// reconstruction mins[i] + code[i] * scales[i] (one fused multiply-add) of a
// point's SQ8 code, over the smallest of the three lengths. The portable form
// and the eight-lane AVX2/FMA form have fixed summation orders and may differ
// in the last bits; the wide form is chosen once per process.
// `sq8_code_distance` compares two points by their codes alone (the minimums
// cancel) in one fixed order on every processor. `hamming` counts differing
// bits of two codes.
#pragma once

#include <cstdint>
#include <span>

namespace roz::tavex::distance {

float sq8_squared_distance_scalar(std::span<const float> query, std::span<const std::uint8_t> code,
                                  std::span<const float> mins, std::span<const float> scales);
float sq8_squared_distance_avx(std::span<const float> query, std::span<const std::uint8_t> code,
                               std::span<const float> mins, std::span<const float> scales);
float sq8_squared_distance(std::span<const float> query, std::span<const std::uint8_t> code,
                           std::span<const float> mins, std::span<const float> scales);

// The distances of several codes at once (out[i] for codes[i]), each equal
// to sq8_squared_distance of that code alone; the wide form interleaves
// four codes to hide the latency of their accumulation chains.
void sq8_squared_distances(std::span<const float> query, std::span<const std::uint8_t* const> codes,
                           std::span<const float> mins, std::span<const float> scales, std::span<float> out);

// Sum over i of (scales[i] * (a[i] - b[i]))^2 in 64-bit floats, components
// two at a time (acc = (x0^2 + acc) + x1^2, an odd last one alone), over the
// smaller of the code and scale lengths; rounded to a 32-bit float.
float sq8_code_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                        std::span<const float> scales);

std::uint64_t hamming(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

}  // namespace roz::tavex::distance
