#include "sql-json-path/parser/like_regex.h"

#include <re2/re2.h>

namespace roz::jsonpath {

bool LikeRegexPattern::matches(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *regex);
}

std::expected<LikeRegexPattern, std::string> compile_like_regex(std::string_view pattern,
                                                                std::optional<std::string_view> flags) {
  const std::string_view flag_text = flags.value_or("");
  std::string translated;
  if (flag_text.find('q') != std::string_view::npos) {
    translated = RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  } else {
    translated.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '\\' && i + 1 < pattern.size()) {
        if (pattern[i + 1] == 'b') {
          translated += "\\x08";
        } else {
          translated += pattern[i];
          translated += pattern[i + 1];
        }
        ++i;
      } else {
        translated += pattern[i];
      }
    }
  }
  LikeRegexPattern out;
  RE2::Options options;
  options.set_log_errors(false);
  bool multi_line = false;
  for (char c : flag_text) {
    switch (c) {
      case 'i': options.set_case_sensitive(false); break;
      case 'm': multi_line = true; break;
      case 's': options.set_dot_nl(true); break;
      case 'q': break;
      case 'x': return std::unexpected("XQuery \"x\" flag (expanded regular expressions) is not implemented");
      default: return std::unexpected("Unrecognized flag character \"" + std::string(1, c) + "\" in LIKE_REGEX predicate.");
    }
    if (out.flags.find(c) == std::string::npos) out.flags += c;
  }
  // The engine's multi-line switch only exists with its POSIX syntax; the
  // inline flag gives the same matching with the full syntax.
  if (multi_line) translated.insert(0, "(?m)");
  auto regex = std::make_shared<const RE2>(translated, options);
  if (!regex->ok()) return std::unexpected("invalid regular expression: " + regex->error());
  out.regex = std::move(regex);
  return out;
}

}  // namespace roz::jsonpath
