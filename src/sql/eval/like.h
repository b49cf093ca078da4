// SQL LIKE matching.
//
// `%` matches any run of characters (none included), `_` exactly one
// character, and every other pattern character one text character equal to it
// after folding ASCII A-Z to a-z (no other letters fold). An escape character
// makes the next pattern character literal, `%`, `_` and itself included; an
// escape at the very end of the pattern is an ordinary character. The whole
// text must match. Characters are Unicode code points of the UTF-8 texts.
//
// Matching walks both texts in place with one backtracking point, the most
// recent `%`, and allocates nothing. Patterns are limited to 10,000 bytes,
// which bounds the quadratic worst case of that backtracking.
#pragma once

#include <cstddef>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

inline constexpr std::size_t kMaxLikePatternBytes = 10000;

// Three-valued: NULL value or pattern (checked before their types) gives
// NULL, as does a NULL escape; `escape` is null when the expression has no
// ESCAPE. The result is inverted for NOT LIKE.
std::expected<Value, SqlError> like_match(const Value& value, const Value& pattern, const Value* escape,
                                          bool negated);

// The matcher alone; `escape` is a code point, or none.
bool like_matches(std::string_view text, std::string_view pattern, std::optional<char32_t> escape);

// A pattern prepared once for many texts, matching as `like_matches` does.
// A literal run between optional runs of `%` (no `_`, no escape character)
// is matched by a search on the bytes, folding ASCII letters; UTF-8 keeps
// such a search on character boundaries. Every other pattern goes to the
// matcher.
class LikePattern {
 public:
  LikePattern(std::string_view pattern, std::optional<char32_t> escape);

  bool matches(std::string_view text) const;

 private:
  enum class Shape : std::uint8_t { General, Exact, Prefix, Suffix, Contains };
  bool equal_at(std::string_view text, std::size_t at) const;

  std::string pattern_;
  std::optional<char32_t> escape_;
  Shape shape_ = Shape::General;
  std::string literal_;  // ASCII letters folded to lower case
  bool has_letters_ = false;
};

}  // namespace roz::sql
