// The largest value the engine builds in memory: the storage layer's value
// limit (2^30 bytes), so that no text, blob or JSON document grows past what
// a table could hold. Functions that grow a value refuse before allocating
// the oversized result, with the storage layer's own ValueTooLarge error.
#pragma once

#include <cstdint>
#include <expected>

#include "io/storage_error.h"
#include "page/leaf_node.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

inline constexpr std::uint64_t kMaxValueBytes = page::leaf_node::kMaxValueLength;

inline SqlError value_too_large(std::uint64_t size) {
  return SqlError::storage(io::StorageError::ValueTooLarge{size, kMaxValueBytes});
}

// Refuses a value of `size` bytes (a sum that would overflow passes as the
// largest 64-bit value).
inline std::expected<void, SqlError> check_value_size(std::uint64_t size) {
  if (size > kMaxValueBytes) return std::unexpected(value_too_large(size));
  return {};
}

inline std::expected<void, SqlError> check_value_size(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) sum = UINT64_MAX;
  return check_value_size(sum);
}

}  // namespace roz::sql
