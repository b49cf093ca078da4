#include "cli/highlight_scan.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "cli/helper.h"
#include "sql/types/ascii_text.h"

namespace roz::cli {

bool continues_word(std::int32_t c) {
  if (c == '_') return true;
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_sql_keyword(std::string_view word) {
  if (word.size() > 8) return false;
  return std::any_of(SQL_KEYWORDS.begin(), SQL_KEYWORDS.end(),
                     [&](std::string_view k) { return sql::equals_ignoring_ascii_case(k, word); });
}

namespace {

void styled(std::string& out, std::string_view open, std::string_view text, std::string_view close) {
  out += open;
  out += text;
  out += close;
}

}  // namespace

void append_styled(std::string& out, HighlightToken token, bool keyword, std::string_view text) {
  switch (token) {
    case HighlightToken::Word:
      if (keyword) {
        styled(out, kKeywordStyleOpen, text, kBoldStyleClose);
      } else {
        out += text;
      }
      return;
    case HighlightToken::Number:
      return styled(out, kNumberStyleOpen, text, kColorClose);
    case HighlightToken::String:
      return styled(out, kStringStyleOpen, text, kColorClose);
    case HighlightToken::Dot:
      return styled(out, kDotStyleOpen, text, kBoldStyleClose);
    case HighlightToken::Plain:
      out += text;
      return;
  }
}

HighlightScan::Step HighlightScan::feed(std::int32_t c) {
  switch (state_) {
    case State::Start:
      if (c == '.') {
        state_ = State::Dot;
        return {HighlightToken::Dot, true};
      }
      break;
    case State::Dot:
      return {HighlightToken::Dot, false};
    case State::String:
      if (c == '\'') state_ = State::Between;
      return {HighlightToken::String, false};
    case State::Word:
      if (continues_word(c)) return {HighlightToken::Word, false};
      break;
    case State::Number:
      if ((c >= '0' && c <= '9') || c == '.') return {HighlightToken::Number, false};
      break;
    case State::Between:
      break;
  }
  if (c == '\'') {
    state_ = State::String;
    return {HighlightToken::String, true};
  }
  if (c == '_' || (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC))) {
    state_ = State::Word;
    return {HighlightToken::Word, true};
  }
  if (c >= '0' && c <= '9') {
    state_ = State::Number;
    return {HighlightToken::Number, true};
  }
  state_ = State::Between;
  return {HighlightToken::Plain, true};
}

}  // namespace roz::cli
