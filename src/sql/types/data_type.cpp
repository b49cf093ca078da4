#include "sql/types/data_type.h"

namespace roz::sql {

std::string_view value_kind_name(ValueKind kind) {
  static constexpr std::string_view kNames[kValueKindCount] = {
      "Null", "Integer", "Real", "Text", "Blob", "Boolean", "Time", "Date", "Timestamp", "Interval",
      "Json", "Jsonb", "TsVector", "TsQuery", "Array", "Vector"};
  return kNames[static_cast<std::size_t>(kind) % kValueKindCount];
}

std::string_view sql_type_name(ValueKind kind) {
  static constexpr std::string_view kNames[kValueKindCount] = {
      "NULL", "INTEGER", "REAL", "TEXT", "BLOB", "BOOLEAN", "TIME", "DATE", "TIMESTAMP", "INTERVAL",
      "JSON", "JSONB", "TSVECTOR", "TSQUERY", "ARRAY", "VECTOR"};
  return kNames[static_cast<std::size_t>(kind) % kValueKindCount];
}

std::string DataType::to_string() const {
  if (kind == ValueKind::Vector) return "VECTOR(" + std::to_string(dim) + ")";
  return std::string(sql_type_name(kind));
}

std::string DataType::debug_string() const {
  if (kind == ValueKind::Vector) return "Vector { dim: " + std::to_string(dim) + " }";
  return std::string(value_kind_name(kind));
}

}  // namespace roz::sql
