#include "cli/helper.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "cli/highlight_scan.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::cli {
namespace {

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
    if (!continues_word(c)) break;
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
    append_styled(out, HighlightToken::Dot, false, line);
    return out;
  }
  out.reserve(line.size() + 64);
  HighlightScan scan;
  HighlightToken token = HighlightToken::Plain;
  std::size_t start = 0;
  const auto emit = [&](std::string_view text) {
    append_styled(out, token, token == HighlightToken::Word && is_sql_keyword(text), text);
  };
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const HighlightScan::Step step = scan.feed(next_char(line, i));
    if (step.begins && at > start) {
      emit(line.substr(start, at - start));
      start = at;
    }
    token = step.token;
  }
  emit(line.substr(start));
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
