#include "sql-json-path/parser/like_regex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace roz::jsonpath {

bool LikeRegexPattern::matches(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *regex);
}

namespace {

// Character classes as a UTF-8 database's regular expressions read them,
// not the engine's ASCII ones: letters of every script (with the digits of
// scripts other than Latin counted as letters), upper and lower case,
// white space without the no-break spaces, and punctuation as every other
// visible character.
enum class CharClass : std::uint8_t { Alpha, Alnum, Word, Upper, Lower, Space, Punct, Graph, Print };

bool is_space(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) && c != 0xA0 && c != 0x2007 && c != 0x202F;
}

bool is_alpha(UChar32 c) {
  if (c >= '0' && c <= '9') return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_graph(UChar32 c) {
  const std::int8_t type = u_charType(c);
  if (type == U_UNASSIGNED || type == U_CONTROL_CHAR || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR) return false;
  return !is_space(c);
}

bool in_class(CharClass k, UChar32 c) {
  const bool digit = c >= '0' && c <= '9';
  switch (k) {
    case CharClass::Alpha: return is_alpha(c);
    case CharClass::Alnum: return digit || is_alpha(c);
    case CharClass::Word: return digit || c == '_' || is_alpha(c);
    case CharClass::Upper: return u_hasBinaryProperty(c, UCHAR_UPPERCASE) || u_charType(c) == U_TITLECASE_LETTER;
    case CharClass::Lower: return u_hasBinaryProperty(c, UCHAR_LOWERCASE) || u_charType(c) == U_TITLECASE_LETTER;
    case CharClass::Space: return is_space(c);
    case CharClass::Punct: return is_graph(c) && !digit && !is_alpha(c);
    case CharClass::Graph: return is_graph(c);
    case CharClass::Print: return is_graph(c) || (is_space(c) && u_charType(c) != U_CONTROL_CHAR);
  }
  return false;
}

// The class as the ranges of a bracket expression ("\\x{41}-\\x{5a}..."),
// worked out once per process when a pattern first needs it.
const std::string& class_ranges(CharClass k) {
  constexpr std::size_t kClasses = 9;
  static std::array<std::once_flag, kClasses> once;
  static std::array<std::string, kClasses> ranges;
  const auto i = static_cast<std::size_t>(k);
  std::call_once(once[i], [k, &out = ranges[i]] {
    UChar32 c = 0;
    while (c <= 0x10FFFF) {
      if (!in_class(k, c)) {
        ++c;
        continue;
      }
      const UChar32 first = c;
      while (c + 1 <= 0x10FFFF && in_class(k, c + 1)) ++c;
      char buf[40];
      const int n = first == c ? std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(first))
                               : std::snprintf(buf, sizeof buf, "\\x{%x}-\\x{%x}", static_cast<unsigned>(first),
                                               static_cast<unsigned>(c));
      out.append(buf, static_cast<std::size_t>(n));
      ++c;
    }
  });
  return ranges[i];
}

std::optional<CharClass> named_class(std::string_view name) {
  if (name == "alpha") return CharClass::Alpha;
  if (name == "alnum") return CharClass::Alnum;
  if (name == "upper") return CharClass::Upper;
  if (name == "lower") return CharClass::Lower;
  if (name == "space") return CharClass::Space;
  if (name == "punct") return CharClass::Punct;
  if (name == "graph") return CharClass::Graph;
  if (name == "print") return CharClass::Print;
  return std::nullopt;
}

// The pattern in the engine's syntax: a written backslash-b is the backspace
// character, and \w, \s, their negations and the named classes of a
// bracket expression take the classes above. Everything else is copied.
std::string translate_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_bracket = false;
  std::size_t bracket_body = 0;  // where the members of the open bracket begin
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      i += 2;
      std::optional<CharClass> k;
      if (e == 'w' || e == 'W') k = CharClass::Word;
      if (e == 's' || e == 'S') k = CharClass::Space;
      const bool negated = e == 'W' || e == 'S';
      if (e == 'b') {
        out += "\\x08";
      } else if (k && !in_bracket) {
        out += negated ? "[^" : "[";
        out += class_ranges(*k);
        out += ']';
      } else if (k && !negated) {
        out += class_ranges(*k);
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (!in_bracket) {
      out += c;
      ++i;
      if (c == '[') {
        in_bracket = true;
        if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
        bracket_body = i;
      }
      continue;
    }
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t close = pattern.find(":]", i + 2);
      if (close != std::string_view::npos) {
        if (auto k = named_class(pattern.substr(i + 2, close - i - 2))) {
          out += class_ranges(*k);
          i = close + 2;
          continue;
        }
      }
    }
    // A "]" first in the brackets is a member; any later one closes them.
    if (c == ']' && i > bracket_body) in_bracket = false;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::expected<LikeRegexPattern, std::string> compile_like_regex(std::string_view pattern,
                                                                std::optional<std::string_view> flags) {
  const std::string_view flag_text = flags.value_or("");
  std::string translated;
  if (flag_text.find('q') != std::string_view::npos) {
    translated = RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  } else {
    translated = translate_pattern(pattern);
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
