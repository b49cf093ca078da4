#include "sql/frontend/script_split.h"

#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {
namespace {

bool is_tag_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool is_word_char(char c) { return is_tag_char(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool iequals(std::string_view a, std::string_view b) { return equals_ignoring_ascii_case(a, b); }

// Skips white space and comments; false when a comment does not end.
bool skip_space_and_comments(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    if (is_space(s[i])) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      std::size_t lf = s.find('\n', i);
      i = lf == std::string_view::npos ? s.size() : lf + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      std::size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  return true;
}

std::string_view word_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_word_char(s[j])) ++j;
  return s.substr(i, j - i);
}

// Does the statement text begin CREATE [OR REPLACE] [TEMP|TEMPORARY] [CONSTRAINT] TRIGGER?
bool starts_create_trigger(std::string_view s) {
  std::size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    if (!skip_space_and_comments(s, i)) return {};
    std::string_view w = word_at(s, i);
    i += w.size();
    return w;
  };
  if (!iequals(next_word(), "create")) return false;
  std::string_view w = next_word();
  if (iequals(w, "or")) {
    if (!iequals(next_word(), "replace")) return false;
    w = next_word();
  }
  if (iequals(w, "temp") || iequals(w, "temporary")) w = next_word();
  if (iequals(w, "constraint")) w = next_word();
  return iequals(w, "trigger");
}

struct Range {
  std::size_t begin, end;
};

// `open_at_end`, when given, learns whether the text ends inside a quoted
// string or identifier, a dollar-quoted string or a block comment. With
// `open_dollar_to_end` an open dollar-quoted string runs to the end like
// the other quotations.
std::vector<Range> scan_statements(std::string_view s, bool* open_at_end = nullptr, bool open_dollar_to_end = false) {
  std::vector<Range> ranges;
  bool open = false;
  const std::size_t n = s.size();
  std::size_t start = 0;
  bool in_trigger = starts_create_trigger(s);
  int depth = 0;  // BEGIN ... END nesting inside a trigger body
  std::size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      while (true) {
        std::size_t k = s.find(c, j);
        if (k == std::string_view::npos) {
          i = n;
          open = true;
          break;
        }
        if (k + 1 < n && s[k + 1] == c) {
          j = k + 2;
          continue;
        }
        i = k + 1;
        break;
      }
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < n && is_tag_char(s[j])) ++j;
      if (j < n && s[j] == '$') {
        std::string_view delim = s.substr(i, j + 1 - i);
        std::size_t body = j + 1;
        if (n - body < delim.size()) {
          i = open_dollar_to_end ? n : body;
          open = true;
        } else {
          std::size_t close = s.find(delim, body);
          open = open || close == std::string_view::npos;
          if (close != std::string_view::npos) i = close + delim.size();
          else i = open_dollar_to_end ? n : n - delim.size() + 1;
        }
      } else {
        ++i;
      }
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      std::size_t lf = s.find('\n', i + 2);
      i = lf == std::string_view::npos ? n : lf;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t close = s.find("*/", i + 2);
      open = open || close == std::string_view::npos;
      i = close == std::string_view::npos ? n - 1 : close + 2;
    } else if (c == ';' && depth == 0) {
      ranges.push_back({start, i});
      start = ++i;
      in_trigger = starts_create_trigger(s.substr(start));
    } else if (in_trigger && is_word_char(c) && (i == start || (!is_word_char(s[i - 1]) && s[i - 1] != '.'))) {
      std::string_view w = word_at(s, i);
      if (iequals(w, "begin")) ++depth;
      else if (depth > 0 && iequals(w, "case")) ++depth;
      else if (depth > 0 && iequals(w, "end")) --depth;
      i += w.size();
    } else {
      ++i;
    }
  }
  ranges.push_back({start, n});
  if (open_at_end != nullptr) *open_at_end = open;
  return ranges;
}

// CREATE [OR REPLACE] [TEMPORARY | TEMP] MATERIALIZED VIEW, ASCII case
// ignored, after leading white space and comments.
bool is_matview_creation(std::string_view s) {
  std::size_t i = 0;
  if (!skip_space_and_comments(s, i)) return false;
  auto take = [&](std::string_view word) {
    if (s.size() - i < word.size() || !iequals(s.substr(i, word.size()), word)) return false;
    std::size_t after = i + word.size();
    if (after < s.size() && !is_space(s[after])) return false;
    i = after;
    while (i < s.size() && is_space(s[i])) ++i;
    return true;
  };
  if (!take("create")) return false;
  std::size_t after_create = i;
  if (take("or") && !take("replace")) i = after_create;
  if (!take("temporary")) take("temp");
  return take("materialized") && take("view");
}

// Where a trailing "WITH NO DATA" clause starts (its preceding white space
// included), or npos.
std::size_t with_no_data_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && is_space(s[end - 1])) --end;
  auto word_before = [&](std::string_view word, std::size_t& e) {
    if (e < word.size() || !iequals(s.substr(e - word.size(), word.size()), word)) return false;
    std::size_t b = e - word.size();
    if (b == 0 || !is_space(s[b - 1])) return false;
    e = b;
    while (e > 0 && is_space(s[e - 1])) --e;
    return true;
  };
  std::size_t e = end;
  if (!word_before("data", e) || !word_before("no", e)) return std::string_view::npos;
  // On success e ends the text before the white space that precedes WITH.
  if (!word_before("with", e)) return std::string_view::npos;
  return e;
}

}  // namespace

std::vector<std::string_view> split_statement_ranges(std::string_view sql) {
  std::vector<std::string_view> out;
  for (const Range& r : scan_statements(sql)) {
    std::string_view text = sql.substr(r.begin, r.end - r.begin);
    if (!trim_unicode_whitespace(text).empty()) out.push_back(text);
  }
  return out;
}

FinishedStatements cut_finished_statements(std::string_view sql) {
  FinishedStatements out;
  const std::vector<Range> ranges = scan_statements(sql, &out.rest_open, true);
  for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
    out.statements.push_back(sql.substr(ranges[k].begin, ranges[k].end - ranges[k].begin));
  }
  out.rest = sql.substr(ranges.back().begin);
  return out;
}

bool is_blank_or_comments(std::string_view sql) {
  std::size_t i = 0;
  return skip_space_and_comments(sql, i) && i == sql.size();
}

bool may_create_matview(std::string_view sql) {
  constexpr std::string_view kWord = "materialized";
  for (std::size_t i = 0; i + kWord.size() <= sql.size(); ++i) {
    if ((sql[i] | 0x20) == 'm' && iequals(sql.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

StrippedScript strip_with_no_data(std::string_view sql) {
  StrippedScript result;
  if (!may_create_matview(sql)) {
    result.text.assign(sql);
    return result;
  }
  result.text.reserve(sql.size());
  auto ranges = scan_statements(sql);
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    std::string_view text = sql.substr(ranges[k].begin, ranges[k].end - ranges[k].begin);
    if (is_matview_creation(text)) {
      std::size_t cut = with_no_data_start(text);
      result.with_no_data.push_back(cut != std::string_view::npos);
      if (cut != std::string_view::npos) text = text.substr(0, cut);
    }
    result.text += text;
    if (k + 1 < ranges.size()) result.text += ';';
  }
  return result;
}

}  // namespace roz::sql
