// The stored names of TEMP tables, "__temp_{connection}_{name}", and the
// name the user wrote, which every message shows instead.
#pragma once

#include <string>
#include <string_view>

#include "sql/types/ascii_text.h"

namespace roz::sql {

inline constexpr std::string_view kTempTablePrefix = "__temp_";

// The length of the TEMP prefix with its connection number ("__temp_12_")
// at the start of `text`, or 0 when `text` does not start with one.
constexpr std::size_t temp_prefix_length(std::string_view text) {
  if (!text.starts_with(kTempTablePrefix)) return 0;
  std::size_t i = kTempTablePrefix.size();
  const std::size_t digits = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  if (i == digits || i >= text.size() || text[i] != '_') return 0;
  return i + 1;
}

// User tables cannot take the prefix, so it marks a TEMP table's stored name.
constexpr bool is_temp_table_name(std::string_view stored) { return temp_prefix_length(stored) != 0; }

// The user's name of a TEMP table; any other name as it is.
constexpr std::string_view user_table_name(std::string_view stored) {
  return stored.substr(temp_prefix_length(stored));
}

// `text` with every TEMP stored name in it shown as the user's name. A name
// in double quotes, or inside a longer word, is a name as the user typed it
// (a refused CREATE TABLE "__temp_1_x") and stays.
inline std::string with_user_table_names(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kTempTablePrefix, pos);
    if (at == std::string_view::npos) break;
    const char before = at == 0 ? ' ' : text[at - 1];
    const bool typed = before == '"' || is_ascii_letter(before) || is_ascii_digit(before);
    const std::size_t prefix = typed ? 0 : temp_prefix_length(text.substr(at));
    out.append(text.substr(pos, at - pos));
    if (prefix == 0) out.append(kTempTablePrefix);
    pos = at + (prefix == 0 ? kTempTablePrefix.size() : prefix);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace roz::sql
