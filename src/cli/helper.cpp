#include "cli/helper.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::cli {
namespace {

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The code point starting at `i` and the offset after it; an invalid byte
// reads as a negative code point one byte long.
UChar32 next_char(std::string_view text, std::size_t& i) {
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(bytes_of(text), at, static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool starts_with_ascii_folded(std::string_view name, std::string_view lowered_prefix) {
  if (name.size() < lowered_prefix.size()) return false;
  for (std::size_t i = 0; i < lowered_prefix.size(); ++i) {
    if (sql::ascii_lower_char(name[i]) != lowered_prefix[i]) return false;
  }
  return true;
}

bool is_keyword(std::string_view word) {
  if (word.size() > 8) return false;
  return std::any_of(SQL_KEYWORDS.begin(), SQL_KEYWORDS.end(),
                     [&](std::string_view k) { return sql::equals_ignoring_ascii_case(k, word); });
}

void styled(std::string& out, std::string_view open, std::string_view text, std::string_view close) {
  out += open;
  out += text;
  out += close;
}

}  // namespace

Completion ShellHelper::completion_candidates(std::string_view line, std::size_t cursor) const {
  Completion result;
  cursor = std::min(cursor, line.size());
  if (cursor == 0) return result;
  const std::string_view before = line.substr(0, cursor);
  if (line.front() == '.') {
    const std::string prefix = sql::ascii_lower(before);
    for (std::string_view name : DOT_COMMAND_NAMES) {
      if (name.starts_with(prefix)) result.candidates.push_back({std::string(name), std::string(name)});
    }
    return result;
  }
  auto start = static_cast<std::int32_t>(cursor);
  while (start > 0) {
    std::int32_t previous = start;
    UChar32 c;
    U8_PREV(bytes_of(line), 0, previous, c);
    if (c != '_' && !is_alphanumeric(c)) break;
    start = previous;
  }
  result.start = static_cast<std::size_t>(start);
  const std::string_view word = before.substr(result.start);
  if (word.empty()) return result;

  std::size_t first = 0;
  const UChar32 first_char = next_char(word, first);
  const bool lower = first_char >= 0 && u_hasBinaryProperty(first_char, UCHAR_LOWERCASE);
  const std::string upper = sql::ascii_upper(word);
  for (std::string_view keyword : SQL_KEYWORDS) {
    if (!keyword.starts_with(upper)) continue;
    result.candidates.push_back({std::string(keyword), lower ? sql::ascii_lower(keyword) : std::string(keyword)});
  }
  const std::string lowered = sql::ascii_lower(word);
  for (const std::string& table : table_names_) {
    if (starts_with_ascii_folded(table, lowered)) result.candidates.push_back({table, table});
  }
  for (const std::string& column : column_names_) {
    if (!starts_with_ascii_folded(column, lowered)) continue;
    const bool offered = std::any_of(result.candidates.begin(), result.candidates.end(),
                                     [&](const CompletionCandidate& c) { return c.insert_text == column; });
    if (!offered) result.candidates.push_back({column, column});
  }
  return result;
}

std::optional<std::string> ShellHelper::history_hint(std::string_view line, std::size_t cursor,
                                                     const std::deque<std::string>& history,
                                                     std::size_t position) const {
  if (line.empty() || cursor != line.size() || history.empty()) return std::nullopt;
  std::size_t i = std::min(position, history.size() - 1) + 1;
  while (i-- > 0) {
    const std::string& entry = history[i];
    if (!entry.starts_with(line)) continue;
    if (entry.size() == line.size()) return std::nullopt;
    return entry.substr(line.size());
  }
  return std::nullopt;
}

std::string ShellHelper::highlight_sql(std::string_view line) const {
  std::string out;
  if (line.empty()) return out;
  if (line.front() == '.') {
    styled(out, kDotStyleOpen, line, kBoldStyleClose);
    return out;
  }
  out.reserve(line.size() + 64);
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    std::size_t next = i;
    const UChar32 c = next_char(line, next);
    if (c == '\'') {
      const std::size_t close = line.find('\'', start + 1);
      i = close == std::string_view::npos ? line.size() : close + 1;
      styled(out, kStringStyleOpen, line.substr(start, i - start), kColorClose);
    } else if (c == '_' || (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC))) {
      i = next;
      while (i < line.size()) {
        std::size_t after = i;
        const UChar32 d = next_char(line, after);
        if (d != '_' && !is_alphanumeric(d)) break;
        i = after;
      }
      const std::string_view word = line.substr(start, i - start);
      if (is_keyword(word)) {
        styled(out, kKeywordStyleOpen, word, kBoldStyleClose);
      } else {
        out += word;
      }
    } else if (sql::is_ascii_digit(line[start])) {
      while (i < line.size() && (sql::is_ascii_digit(line[i]) || line[i] == '.')) ++i;
      styled(out, kNumberStyleOpen, line.substr(start, i - start), kColorClose);
    } else {
      i = next;
      out += line.substr(start, i - start);
    }
  }
  return out;
}

bool ShellHelper::wants_redraw(std::string_view, std::size_t, EditKind) const { return true; }

bool ShellHelper::input_complete(std::string_view buffer) const {
  const std::string_view text = sql::trim_unicode_whitespace(buffer);
  if (text.empty() || text.front() == '.') return true;
  bool in_single = false;
  bool in_double = false;
  for (char c : text) {
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
  }
  return !in_single && !in_double && text.back() == ';';
}

void ShellHelper::refresh_schema(sql::Connection& connection) {
  auto tables = connection.tables();
  table_names_ = tables ? std::move(*tables) : std::vector<std::string>{};
  std::sort(table_names_.begin(), table_names_.end());
  column_names_.clear();
  for (const std::string& name : table_names_) {
    auto table = connection.table_schema(name);
    if (!table || !*table) continue;
    for (const auto& column : (*table)->columns()) {
      if (std::find(column_names_.begin(), column_names_.end(), column.name) == column_names_.end()) {
        column_names_.push_back(column.name);
      }
    }
  }
  std::sort(column_names_.begin(), column_names_.end());
}

}  // namespace roz::cli
