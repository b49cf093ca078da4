// The names of the text search configurations and of the full-text
// constructor functions.
//
// A configuration is a small number: 0 is simple (no stemming, no stop
// words), 1 is english. Index definitions, the tsvector and tsquery
// constructors and the expression checks of the front end name them by
// these numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sql/types/sql_error.h"

namespace roz::sql {

inline constexpr std::uint8_t kTsConfigSimple = 0;
inline constexpr std::uint8_t kTsConfigEnglish = 1;

// "simple", "english" or "pg_catalog.english", ASCII case ignored.
std::expected<std::uint8_t, SqlError> resolve_ts_config(std::string_view name);

enum class TsFunctionKind : std::uint8_t {
  ToTsVector,
  ToTsQuery,
  PlainToTsQuery,
  PhraseToTsQuery,
  WebSearchToTsQuery,
};

// The upper-case name compared exactly; none for every other function.
std::optional<TsFunctionKind> ts_function_kind(std::string_view upper_name);

}  // namespace roz::sql
