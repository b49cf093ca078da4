// The compiled pattern of a like_regex test.
//
// A pattern is examined and compiled once, while the path text is parsed:
// the flag letters i, m, s and q are kept (each once, in order of first
// appearance), every other letter refuses the pattern, q makes the pattern
// match literally, and otherwise a written backslash-b is turned into the
// backspace character it denotes in this language. The compiled expression
// is immutable and shared by every copy of the tree that holds it; matching
// is an unanchored search, safe from several threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace roz::jsonpath {

struct LikeRegexPattern {
  std::string flags;
  std::shared_ptr<const re2::RE2> regex;

  // Whether the pattern matches anywhere in `text`.
  bool matches(std::string_view text) const;
};

// The refusal carries a description of why (unknown flag, expanded
// expressions, a pattern the regular-expression engine rejects).
std::expected<LikeRegexPattern, std::string> compile_like_regex(std::string_view pattern,
                                                                std::optional<std::string_view> flags);

}  // namespace roz::jsonpath
