// BinaryCodes: one bit per dimension per point, the signs of a randomised
// Walsh-Hadamard transform of the vector.
//
// A code is `code_words` u64 words; bit i (i < dim) is bit i % 64 of word
// i / 64 and every bit at or beyond the dimension is zero. The per-dimension
// signs (+1 or -1) are the first `dim` draws of one fixed ChaCha12 stream,
// so every index of a dimension has the same signs and smaller dimensions
// get prefixes. `block_size` is the largest power of two dividing the
// dimension; the transform runs within blocks of that size. The transform
// form (signs, no codes) is what an index keeps when no codes are built.
// Words and signs are zeroed before release.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/worker_pool.h"
#include "tavex-ann/error.h"
#include "tavex-ann/storage.h"

namespace roz::tavex {

Result<std::vector<float>> binary_signs(std::uint64_t dim);

class BinaryCodes {
 public:
  BinaryCodes() = default;  // no points; only as a placeholder before assignment
  // Signs, code_words and block_size of `dim`, no codes.
  static Result<BinaryCodes> new_transform(std::uint64_t dim);
  // Accepts persisted parts after checking every invariant.
  static Result<BinaryCodes> validate(std::vector<std::uint64_t> words, std::uint64_t code_words,
                                      std::vector<float> signs, std::uint64_t block_size);
  // The codes of all points of a flat array.
  static Result<BinaryCodes> build(std::span<const float> vectors, std::uint64_t dim,
                                   platform::WorkerPool& pool = platform::WorkerPool::shared());

  // Writes the code of one vector into `out` (code_words words, zero on entry).
  static Result<void> encode_vector(std::span<const float> vector, std::span<const float> signs,
                                    std::uint64_t block_size, std::span<std::uint64_t> out);

  std::uint64_t dim() const { return signs_.size(); }
  std::uint64_t code_words() const { return code_words_; }
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t coded_points() const { return code_words_ == 0 ? 0 : words_.size() / code_words_; }
  std::span<const std::uint64_t> words() const { return words_.get(); }
  std::span<const std::uint64_t> code(std::uint64_t point) const {
    return std::span<const std::uint64_t>(words_.data() + point * code_words_, code_words_);
  }
  // Zeroes one point's code, when the point is coded.
  void erase_code(std::uint64_t point) {
    if (point < coded_points()) std::fill_n(words_.data() + point * code_words_, code_words_, std::uint64_t{0});
  }
  std::span<const float> signs() const { return signs_.get(); }

 private:

  WipedVector<std::uint64_t> words_;
  WipedVector<float> signs_;
  std::uint64_t code_words_ = 0;
  std::uint64_t block_size_ = 0;
};

inline std::uint64_t binary_code_words(std::uint64_t dim) { return (dim + 63) / 64; }
inline std::uint64_t binary_block_size(std::uint64_t dim) { return dim & (~dim + 1); }

}  // namespace roz::tavex
