// The argument-count checks of the built-in functions, with their messages:
// "{name} requires {n} argument(s), got {count}" and
// "{name} requires at least {n} argument(s), got {count}" (InvalidValue),
// and two fixed forms for the JSON functions below; the name is the
// upper-cased function name.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sql/types/sql_error.h"

namespace roz::sql {

inline std::expected<void, SqlError> check_arg_count(std::string_view name, std::size_t count, std::size_t expected) {
  if (count == expected) return {};
  return std::unexpected(SqlError::invalid_value(std::string(name) + " requires " + std::to_string(expected) +
                                                 " argument(s), got " + std::to_string(count)));
}

inline std::expected<void, SqlError> check_min_arg_count(std::string_view name, std::size_t count,
                                                         std::size_t minimum) {
  if (count >= minimum) return {};
  return std::unexpected(SqlError::invalid_value(std::string(name) + " requires at least " + std::to_string(minimum) +
                                                 " argument(s), got " + std::to_string(count)));
}

// "{name} requires 3 or 4 arguments".
inline std::expected<void, SqlError> check_three_or_four_args(std::string_view name, std::size_t count) {
  if (count == 3 || count == 4) return {};
  return std::unexpected(SqlError::invalid_value(std::string(name) + " requires 3 or 4 arguments"));
}

// "{name} requires at least 1 argument".
inline std::expected<void, SqlError> check_some_args(std::string_view name, std::size_t count) {
  if (count >= 1) return {};
  return std::unexpected(SqlError::invalid_value(std::string(name) + " requires at least 1 argument"));
}

}  // namespace roz::sql
