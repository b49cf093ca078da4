// The hasher of the SQL layer's hash tables, and the hash functors that key
// `std::unordered_*` containers by values and rows.
//
// A fast multiplicative hasher (one rotate, xor and multiply per word, a final
// avalanche so that the low bits are usable as a bucket index). Hash values
// are never stored; only the order in which a value feeds its kind number and
// payload (`Value::hash`) is binding, because it keeps `Value::eq` and the
// hash consistent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/types/value.h"

namespace roz::sql {

class ValueHasher {
 public:
  explicit ValueHasher(std::uint64_t seed = 0) : state_(seed) {}

  void write_u8(std::uint8_t v) { mix(v); }
  void write_u32(std::uint32_t v) { mix(v); }
  void write_u64(std::uint64_t v) { mix(v); }
  void write_length(std::size_t n) { mix(static_cast<std::uint64_t>(n)); }
  // The bytes alone; callers that need a boundary feed a length first.
  void write_bytes(std::span<const std::uint8_t> bytes);
  // A string: its bytes, then a terminator byte that no UTF-8 text contains.
  void write_str(std::string_view text);

  std::uint64_t finish() const;

 private:
  void mix(std::uint64_t word) {
    state_ = (((state_ << 5) | (state_ >> 59)) ^ word) * 0x517cc1b727220a95ULL;
  }
  std::uint64_t state_;
};

// A row hashes as its length followed by each value.
void hash_row(std::span<const Value> row, ValueHasher& hasher);

struct ValueHash {
  std::size_t operator()(const Value& v) const noexcept {
    ValueHasher h;
    v.hash(h);
    return static_cast<std::size_t>(h.finish());
  }
};
struct ValueEq {
  bool operator()(const Value& a, const Value& b) const noexcept { return a.eq(b); }
};
struct RowHash {
  std::size_t operator()(std::span<const Value> row) const noexcept {
    ValueHasher h;
    hash_row(row, h);
    return static_cast<std::size_t>(h.finish());
  }
};
// Rows of different lengths are never equal.
struct RowEq {
  bool operator()(std::span<const Value> a, std::span<const Value> b) const noexcept;
};

}  // namespace roz::sql
