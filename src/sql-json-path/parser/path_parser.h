// Reading SQL/JSON path text into a syntax tree.
//
// The grammar is an ordered choice read straight from the text (no token
// pass): alternatives are tried in a fixed order and a failed one leaves the
// text as it was. Three places commit (a method call after its "(", a string
// after its opening quote, a refused like_regex test): a failure there ends
// the whole parse. Results of the shared rules are remembered per position,
// so the text is read in linear time however the alternatives overlap, and
// both the nesting of the rules and the depth of the tree are bounded, so no
// text can exhaust the stack of the parser, the evaluator or the tree's
// release. Failures carry a byte position into the text passed in.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql-json-path/parser/path_tree.h"
#include "sql/datetime/civil.h"
#include "sql/datetime/time_zone.h"

namespace roz::jsonpath {

// Bounds on rule nesting (each parenthesis costs about two levels) and on
// tree depth. Parsing, evaluating and releasing a tree at these bounds
// stays within about 256 KiB of stack.
inline constexpr std::size_t kMaxRuleNesting = 128;
inline constexpr std::size_t kMaxTreeDepth = 256;

struct ParseError {
  std::string message;
  std::size_t position = 0;

  // "at position {}, {}"
  std::string to_string() const;
};

// A parsed path. The session zone and the current date are empty after
// parsing; the caller fills them from the statement before evaluating.
struct JsonPath {
  ExprOrPredicate root;
  std::optional<sql::TimeZone> session_zone;
  std::optional<sql::CivilDate> current_date;
  Mode mode = Mode::Lax;
};

std::expected<JsonPath, ParseError> parse(std::string_view text);

// Whether evaluating the path reads the session zone whatever its input:
// true exactly when it calls time_tz.
bool depends_on_session_zone(const JsonPath& path);

}  // namespace roz::jsonpath
