// The tag bytes that name a value's kind in stored bytes.
//
// The key encoding and the stored row format share one numbering, which
// differs from the in-memory `ValueKind` order for the first five kinds
// (Blob 1, Text 2, Boolean 3, Integer 4, Real 5; from Time on the numbers
// agree). Only keys use tag 0, for NULL; rows keep NULL in a bitmap. In a
// compact row and in array elements, tags 3 to 9 are fixed-width cells with no
// length field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sql/types/data_type.h"

namespace roz::sql {

inline constexpr std::uint8_t kTagNull = 0x00;
inline constexpr std::uint8_t kTagBlob = 0x01;
inline constexpr std::uint8_t kTagText = 0x02;
inline constexpr std::uint8_t kTagBoolean = 0x03;
inline constexpr std::uint8_t kTagInteger = 0x04;
inline constexpr std::uint8_t kTagReal = 0x05;
inline constexpr std::uint8_t kTagTime = 0x06;
inline constexpr std::uint8_t kTagDate = 0x07;
inline constexpr std::uint8_t kTagTimestamp = 0x08;
inline constexpr std::uint8_t kTagInterval = 0x09;
inline constexpr std::uint8_t kTagJson = 0x0A;
inline constexpr std::uint8_t kTagJsonb = 0x0B;
inline constexpr std::uint8_t kTagTsVector = 0x0C;
inline constexpr std::uint8_t kTagTsQuery = 0x0D;
inline constexpr std::uint8_t kTagArray = 0x0E;
inline constexpr std::uint8_t kTagVector = 0x0F;

namespace detail {
// Namespace-scope tables: a table local to a constexpr function would be
// rebuilt on the stack at every call.
inline constexpr std::uint8_t kTagOfKind[kValueKindCount] = {
    kTagNull,      kTagInteger,  kTagReal, kTagText,  kTagBlob,     kTagBoolean, kTagTime,  kTagDate,
    kTagTimestamp, kTagInterval, kTagJson, kTagJsonb, kTagTsVector, kTagTsQuery, kTagArray, kTagVector};
inline constexpr ValueKind kKindOfTag[16] = {
    ValueKind::Null,     ValueKind::Blob,      ValueKind::Text,     ValueKind::Boolean,
    ValueKind::Integer,  ValueKind::Real,      ValueKind::Time,     ValueKind::Date,
    ValueKind::Timestamp, ValueKind::Interval, ValueKind::Json,     ValueKind::Jsonb,
    ValueKind::TsVector, ValueKind::TsQuery,   ValueKind::Array,    ValueKind::Vector};
}  // namespace detail

constexpr std::uint8_t value_tag(ValueKind kind) { return detail::kTagOfKind[static_cast<std::size_t>(kind)]; }

constexpr std::optional<ValueKind> tag_kind(std::uint8_t tag) {
  if (tag > 0x0F) return std::nullopt;
  return detail::kKindOfTag[tag];
}

constexpr bool is_fixed_width_tag(std::uint8_t tag) { return tag >= kTagBoolean && tag <= kTagInterval; }

// The payload width of a fixed-width tag; 0 for every other tag.
constexpr std::size_t fixed_cell_width(std::uint8_t tag) {
  switch (tag) {
    case kTagBoolean: return 1;
    case kTagDate: return 4;
    case kTagInterval: return 16;
    case kTagInteger:
    case kTagReal:
    case kTagTime:
    case kTagTimestamp: return 8;
    default: return 0;
  }
}

}  // namespace roz::sql
