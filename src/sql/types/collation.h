// The collation byte carried by text columns, comparisons, ORDER BY keys and
// index key columns.
//
// `Binary`, `NoCase` and `Rtrim` change how text compares; `IntervalLength`
// is the equality rule of INTERVAL key columns under which intervals of equal
// total length (a month counted as 30 days) are the same key. Where a
// collation is optional the byte 255 (`kNoCollation`) means none; in memory
// that is an empty `std::optional<Collation>`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace roz::sql {

enum class Collation : std::uint8_t {
  Binary = 0,
  NoCase = 1,
  Rtrim = 2,
  IntervalLength = 3,
};

inline constexpr std::uint8_t kNoCollation = 255;

// Bytes other than 0..3 (255 included) are no collation.
constexpr std::optional<Collation> collation_from_byte(std::uint8_t byte) {
  if (byte <= 3) return static_cast<Collation>(byte);
  return std::nullopt;
}

constexpr std::uint8_t collation_byte(std::optional<Collation> collation) {
  return collation ? static_cast<std::uint8_t>(*collation) : kNoCollation;
}

// The debug text: the variant name.
constexpr std::string_view collation_name(Collation collation) {
  switch (collation) {
    case Collation::Binary: return "Binary";
    case Collation::NoCase: return "NoCase";
    case Collation::Rtrim: return "Rtrim";
    case Collation::IntervalLength: return "IntervalLength";
  }
  return "Binary";
}

}  // namespace roz::sql
