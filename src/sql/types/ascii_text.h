// ASCII-only letter case, letter, digit and space tests for SQL words and
// names: identifiers, type and unit names, zone letters, boolean spellings.
// Only A-Z and a-z change case; every other byte, non-ASCII letters
// included, stays as it is. Unicode white space is utf8.h's.
#pragma once

#include <string>
#include <string_view>

namespace roz::sql {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for the empty text as well.
constexpr bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper_char(c);
  return out;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

constexpr bool has_ascii_upper(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// `ascii_lower` without a copy when the text holds no A-Z: the result views
// either `text` or `scratch`.
inline std::string_view ascii_lowercase_view(std::string_view text, std::string& scratch) {
  if (!has_ascii_upper(text)) return text;
  scratch.assign(text);
  for (char& c : scratch) c = ascii_lower_char(c);
  return scratch;
}

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

// The text without ASCII space (is_ascii_space) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace roz::sql
