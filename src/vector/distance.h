// Distance functions between float vectors.
//
// Every comparison of two vectors goes through these functions, so their
// summation orders are fixed: each result has one exact rounding for a given
// processor class. The wider kernels (AVX2 and FMA) are chosen at run time
// from the processor's features, detected once per process; the portable
// kernels stay callable for tests and for processors without them. None of
// them allocates; all but `normalize` are pure. Vectors compared with each
// other must have equal lengths: callers check, a mismatch stops the process.
#pragma once

#include <span>

#include "vector/metric.h"

namespace roz::vector::distance {

using Vec = std::span<const float>;

// Dot products accumulated in 64-bit floats.
double dot_scalar(Vec a, Vec b);
double dot_avx(Vec a, Vec b);  // only on processors with AVX2
double dot(Vec a, Vec b);

// Squared Euclidean distance accumulated in 32-bit floats.
float l2_squared_scalar(Vec a, Vec b);
float l2_squared_avx(Vec a, Vec b);  // only on processors with AVX2 and FMA
float l2_squared(Vec a, Vec b);

// l2_squared(a, b) for several vectors b of a's length at once (out[i] for
// bs[i]), bit for bit; the wide form interleaves four of them to hide the
// latency of their accumulation chains.
void l2_squared_many(Vec a, std::span<const float* const> bs, std::span<float> out);

// -(a . b), summed in index order in 64-bit floats from -0.0.
float inner_product(Vec a, Vec b);

// 1 - cos(a, b) with the cosine clamped to [-1, 1]; 1 when a norm is zero.
float cosine(Vec a, Vec b);

float between(Metric metric, Vec a, Vec b);

// Scales every run of `dim` floats to unit length in place; runs whose sum of
// squares is zero or NaN are left alone.
void normalize(std::span<float> data, std::size_t dim);

}  // namespace roz::vector::distance
