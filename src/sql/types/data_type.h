// The column and expression type, and the kind tag shared with `Value`.
//
// `ValueKind` numbers the sixteen kinds of SQL value; a value's type is its
// kind, and the same numbering is the `DataType` tag. The numbering is also the
// order in which the kinds are listed throughout the SQL engine. Only
// `Vector` carries more: its dimension, an unsigned 16-bit count. Two types are
// equal when their kinds are equal and, for vectors, their dimensions too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace roz::sql {

enum class ValueKind : std::uint8_t {
  Null = 0,
  Integer = 1,
  Real = 2,
  Text = 3,
  Blob = 4,
  Boolean = 5,
  Time = 6,
  Date = 7,
  Timestamp = 8,
  Interval = 9,
  Json = 10,
  Jsonb = 11,
  TsVector = 12,
  TsQuery = 13,
  Array = 14,
  Vector = 15,
};

inline constexpr std::size_t kValueKindCount = 16;

// The variant name ("Integer", "TsVector", ...).
std::string_view value_kind_name(ValueKind kind);

// The SQL type name ("INTEGER", "TSVECTOR", ...); "VECTOR" for vectors, which
// `DataType::to_string` completes with the dimension.
std::string_view sql_type_name(ValueKind kind);

struct DataType {
  ValueKind kind = ValueKind::Null;
  std::uint16_t dim = 0;  // meaningful for Vector only

  constexpr DataType() = default;
  constexpr DataType(ValueKind k) : kind(k) {}  // NOLINT: a kind is a type
  constexpr DataType(ValueKind k, std::uint16_t d) : kind(k), dim(k == ValueKind::Vector ? d : 0) {}

  static constexpr DataType vector(std::uint16_t dimension) { return {ValueKind::Vector, dimension}; }

  // The SQL text used in every type-mismatch and cast message:
  // "INTEGER", ..., "VECTOR(3)".
  std::string to_string() const;
  // The debug text: the variant name, or "Vector { dim: 3 }".
  std::string debug_string() const;

  friend constexpr bool operator==(DataType a, DataType b) {
    return a.kind == b.kind && (a.kind != ValueKind::Vector || a.dim == b.dim);
  }
};

}  // namespace roz::sql
