#include "tavex-ann/binary/binary_codes.h"

#include <atomic>
#include <bit>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/chacha12.h"
#include "tavex-ann/point/point_store.h"
#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

namespace {

// The fixed key of the sign stream; changing it changes every index.
constexpr char kSignKey[] = "rozaradiz binary-code signs, v1.";
static_assert(sizeof kSignKey == 33);

}  // namespace

Result<std::vector<float>> binary_signs(std::uint64_t dim) {
  std::vector<float> signs;
  std::string reason;
  if (!try_reserve(signs, dim, reason)) return overflow(cat("cannot allocate ", dim, " binary signs: ", reason));
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(kSignKey[i]);
  auto stream = platform::ChaCha12Stream::from_bytes(key);
  for (std::uint64_t i = 0; i < dim; ++i) signs.push_back((stream.next_u64() >> 63) == 0 ? 1.0f : -1.0f);
  return signs;
}

Result<BinaryCodes> BinaryCodes::new_transform(std::uint64_t dim) {
  auto signs = binary_signs(dim);
  if (!signs) return std::unexpected(signs.error());
  BinaryCodes out;
  out.signs_ = WipedVector<float>(std::move(*signs));
  out.code_words_ = binary_code_words(dim);
  out.block_size_ = binary_block_size(dim);
  return out;
}

Result<BinaryCodes> BinaryCodes::validate(std::vector<std::uint64_t> words, std::uint64_t code_words,
                                          std::vector<float> signs, std::uint64_t block_size) {
  BinaryCodes out;
  out.words_ = WipedVector<std::uint64_t>(std::move(words));
  out.signs_ = WipedVector<float>(std::move(signs));
  out.code_words_ = code_words;
  out.block_size_ = block_size;
  const std::uint64_t dim = out.signs_.size();
  if (dim == 0) return invalid_format("binary-code dimension must be greater than zero");
  const std::uint64_t expected_words = binary_code_words(dim);
  if (code_words != expected_words) {
    return invalid_format(
        cat("binary code_words ", code_words, " must equal ceil(", dim, "/64) = ", expected_words));
  }
  if (out.words_.size() % code_words != 0) {
    return invalid_format(
        cat("binary code length ", out.words_.size(), " must be divisible by code_words ", code_words));
  }
  if (out.words_.size() / code_words >= (std::uint64_t{1} << 32)) {
    return overflow("binary-code point count exceeds the u32 identifier space");
  }
  if (!std::has_single_bit(block_size) || dim % block_size != 0) {
    return invalid_format(
        cat("binary block size ", block_size, " must be a nonzero power of two dividing dimension ", dim));
  }
  for (std::uint64_t i = 0; i < dim; ++i) {
    const float s = out.signs_[i];
    // Compare bit patterns: -0.0 and 1.0000001 are not signs.
    if (std::bit_cast<std::uint32_t>(s) != std::bit_cast<std::uint32_t>(1.0f) &&
        std::bit_cast<std::uint32_t>(s) != std::bit_cast<std::uint32_t>(-1.0f)) {
      return invalid_format(cat("binary sign for dimension ", i, " must be -1 or 1, got ", text::plain(s)));
    }
  }
  if (dim % 64 != 0) {
    const std::uint64_t mask = ~((std::uint64_t{1} << (dim % 64)) - 1);
    for (std::size_t w = code_words - 1; w < out.words_.size(); w += code_words) {
      if (out.words_[w] & mask) return invalid_format("binary code sets bits beyond the vector dimension");
    }
  }
  return out;
}

Result<void> BinaryCodes::encode_vector(std::span<const float> vector, std::span<const float> signs,
                                        std::uint64_t block_size, std::span<std::uint64_t> out) {
  const std::size_t d = vector.size();
  std::vector<double> w;
  std::string reason;
  if (!try_resize(w, d, reason)) {
    return overflow(cat("cannot allocate ", d, "-dimension Walsh-Hadamard workspace: ", reason));
  }
  for (std::size_t i = 0; i < d; ++i) w[i] = static_cast<double>(vector[i]) * static_cast<double>(signs[i]);
  for (std::size_t start = 0; start + block_size <= d; start += block_size) {
    double* block = w.data() + start;
    for (std::size_t h = 1; h < block_size; h *= 2) {
      for (std::size_t group = 0; group < block_size; group += 2 * h) {
        for (std::size_t j = group; j < group + h; ++j) {
          const double x = block[j];
          const double y = block[j + h];
          block[j] = x + y;
          block[j + h] = x - y;
        }
      }
    }
  }
  for (std::size_t i = 0; i < d; ++i) {
    if (w[i] >= 0.0) out[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  // The workspace held values derived from the vector.
  WipedVector<double> wipe(std::move(w));
  return {};
}

Result<BinaryCodes> BinaryCodes::build(std::span<const float> vectors, std::uint64_t dim,
                                       platform::WorkerPool& pool) {
  constexpr std::string_view label = "binary-code vector";
  if (dim == 0) return invalid_input(cat(label, " dimension must be greater than zero"));
  if (vectors.size() % dim != 0) {
    return invalid_input(cat(label, " length ", vectors.size(), " must be divisible by dimension ", dim));
  }
  const std::uint64_t n = vectors.size() / dim;
  if (n >= (std::uint64_t{1} << 32)) return overflow(cat(label, " point count exceeds the u32 identifier space"));
  if (auto ok = check_finite_values(vectors, dim, label); !ok) return std::unexpected(ok.error());
  auto transform = new_transform(dim);
  if (!transform) return std::unexpected(transform.error());
  BinaryCodes out = std::move(*transform);
  const std::uint64_t words = out.code_words_;
  if (n != 0 && words > std::numeric_limits<std::size_t>::max() / n) {
    return overflow("binary-code shape overflows usize");
  }
  std::string reason;
  if (!try_resize(out.words_.get(), n * words, reason)) {
    return overflow(cat("cannot allocate ", n * words, " binary-code words: ", reason));
  }
  std::atomic<bool> stop{false};
  std::mutex first_mutex;
  std::optional<std::pair<std::uint64_t, TavexError>> first;
  pool.for_each_range(n, 256, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t p = begin; p < end && !stop.load(std::memory_order_relaxed); ++p) {
      auto ok = encode_vector(vectors.subspan(p * dim, dim), out.signs_.get(), out.block_size_,
                              std::span<std::uint64_t>(out.words_.data() + p * words, words));
      if (!ok) {
        stop = true;
        std::lock_guard lock(first_mutex);
        if (!first || p < first->first) first.emplace(p, ok.error());
      }
    }
  });
  if (first) return std::unexpected(first->second);
  return out;
}

}  // namespace roz::tavex
