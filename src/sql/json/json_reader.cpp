#include "sql/json/json_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/types/utf8.h"

namespace roz::sql::json {

namespace {

// Each open container uses one unit; opening one when only 1 is left fails,
// so 127 containers may be open at once.
constexpr int kDepthBudget = 128;

// Bytes a string may contain as they are: printable ASCII but the quote and
// the backslash. Control bytes, escapes and non-ASCII take the slow path.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text is parsed in place. `limit_` is the end of the bytes handed out so
// far: the whole text without a flag, otherwise the current 8192-byte block,
// so that the flag is read each time a block is used up.
class Reader {
 public:
  Reader(std::string_view text, const CancelPoll& poll, NumberSpelling spelling,
         std::optional<RepeatedKey>* repeated = nullptr)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        pos_(begin_),
        limit_(poll.has_token() ? begin_ : end_),
        poll_(poll),
        spelling_(spelling),
        repeated_(repeated) {}

  std::expected<JsonValue, JsonError> run() {
    if (poll_.has_token() && poll_.cancelled()) return std::unexpected(JsonError::interrupted());
    JsonValue value = parse_value();
    bool ok = !failed_;
    if (ok) {
      const int c = skip_whitespace();
      if (c != -1) {
        ++pos_;
        ok = fail(JsonSyntaxCode::TrailingCharacters);
      }
    }
    if (interrupted_) return std::unexpected(JsonError::interrupted());
    if (!ok) return std::unexpected(JsonError::syntax(error_));
    return value;
  }

 private:
  // -1 at the end of the text (or when a tripped flag stopped the reading).
  int peek() {
    if (pos_ == limit_) [[unlikely]] {
      if (!refill()) return -1;
    }
    return static_cast<unsigned char>(*pos_);
  }

  bool refill() {
    if (limit_ == end_ || interrupted_) return false;
    if (poll_.cancelled()) {
      interrupted_ = true;
      return false;
    }
    limit_ += std::min<std::size_t>(kCancelBlockBytes, static_cast<std::size_t>(end_ - limit_));
    return true;
  }

  // Makes at least n bytes from pos_ available when the text has them.
  bool ensure(std::size_t n) {
    while (static_cast<std::size_t>(limit_ - pos_) < n) {
      if (!refill()) return false;
    }
    return true;
  }

  int skip_whitespace() {
    for (;;) {
      const int c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
        continue;
      }
      return c;
    }
  }

  // Records an error positioned just after the byte before pos_.
  bool fail(JsonSyntaxCode code) { return fail_at(code, pos_); }
  bool fail_eof(JsonSyntaxCode code) { return fail_at(code, end_); }

  bool fail_at(JsonSyntaxCode code, const char* at) {
    failed_ = true;
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    error_ = JsonSyntaxError{code, line, static_cast<std::size_t>(at - line_start)};
    return false;
  }

  // On failure the error is recorded (failed_) and a null comes back.
  JsonValue parse_value() {
    const int c = skip_whitespace();
    switch (c) {
      case -1: fail_eof(JsonSyntaxCode::EofWhileParsingValue); return {};
      case 'n': return parse_literal("null", JsonValue::null());
      case 't': return parse_literal("true", JsonValue::boolean(true));
      case 'f': return parse_literal("false", JsonValue::boolean(false));
      case '"': {
        ++pos_;
        std::string s;
        if (!parse_string(s)) return {};
        return JsonValue::string(std::move(s));
      }
      case '[': return parse_array();
      case '{': return parse_object();
      default:
        if (c == '-' || is_digit(c)) return parse_number();
        ++pos_;
        fail(JsonSyntaxCode::ExpectedValue);
        return {};
    }
  }

  JsonValue parse_literal(std::string_view word, JsonValue value) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      const int c = peek();
      if (c == -1) {
        fail_eof(JsonSyntaxCode::EofWhileParsingValue);
        return {};
      }
      ++pos_;
      if (c != word[i]) {
        fail(JsonSyntaxCode::ExpectedIdent);
        return {};
      }
    }
    return value;
  }

  // Consumes digits; true when at least one was there.
  bool digits() {
    bool any = false;
    for (int c = peek(); is_digit(c); c = peek()) {
      ++pos_;
      any = true;
    }
    return any;
  }

  // After a sign, point or exponent: a digit must follow.
  bool require_digit() {
    const int c = peek();
    if (c == -1) return fail_eof(JsonSyntaxCode::EofWhileParsingValue);
    if (!is_digit(c)) {
      ++pos_;
      return fail(JsonSyntaxCode::InvalidNumber);
    }
    return true;
  }

  JsonValue parse_number() {
    const char* start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (!require_digit()) return {};
    }
    if (peek() == '0') {
      ++pos_;
      if (is_digit(peek())) {
        ++pos_;
        fail(JsonSyntaxCode::InvalidNumber);
        return {};
      }
    } else {
      digits();
    }
    bool plain = true;
    if (peek() == '.') {
      plain = false;
      ++pos_;
      if (!require_digit()) return {};
      digits();
    }
    const char* exp_mark = nullptr;
    const char* exp_digits = nullptr;
    if (const int c = peek(); c == 'e' || c == 'E') {
      plain = false;
      exp_mark = pos_;
      ++pos_;
      if (const int s = peek(); s == '+' || s == '-') ++pos_;
      if (!require_digit()) return {};
      exp_digits = pos_;
      digits();
    }
    std::string text;
    if (spelling_ == NumberSpelling::AsWritten) {
      text.assign(start, pos_);
    } else if (exp_mark == nullptr) {
      text.assign(start, pos_);
      // Whole numbers in plain decimal form: only -0 changes.
      if (plain && text == "-0") text = "0";
    } else {
      // The exponent is always a lower-case e with an explicit sign.
      text.reserve(static_cast<std::size_t>(pos_ - start) + 1);
      text.assign(start, exp_mark);
      text.push_back('e');
      text.push_back(exp_digits - exp_mark == 2 ? exp_mark[1] : '+');
      text.append(exp_digits, pos_);
    }
    return JsonValue::number(std::move(text));
  }

  bool parse_string(std::string& out) {
    for (;;) {
      const char* run = pos_;
      while (pos_ < limit_ && kPlain[static_cast<unsigned char>(*pos_)]) ++pos_;
      out.append(run, pos_);
      const int c = peek();
      if (c == -1) return fail_eof(JsonSyntaxCode::EofWhileParsingString);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parse_escape(out)) return false;
        continue;
      }
      if (c < 0x20) {
        ++pos_;
        return fail(JsonSyntaxCode::ControlCharacterInString);
      }
      if (c >= 0x80) {
        ensure(4);
        const std::size_t len =
            utf8_sequence_length(std::string_view(pos_, static_cast<std::size_t>(limit_ - pos_)), 0);
        if (len == 0) {
          if (interrupted_) return false;
          ++pos_;
          return fail(JsonSyntaxCode::InvalidUnicodeCodePoint);
        }
        out.append(pos_, len);
        pos_ += len;
      }
    }
  }

  bool read_hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      if (c == -1) return fail_eof(JsonSyntaxCode::EofWhileParsingString);
      ++pos_;
      const int h = hex_value(c);
      if (h < 0) return fail(JsonSyntaxCode::InvalidEscape);
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // Reads the byte after a leading surrogate's escape, which must be
  // `expected` for the trailing surrogate's escape to follow.
  bool expect_after_surrogate(char expected) {
    const int c = peek();
    if (c == -1) return fail_eof(JsonSyntaxCode::EofWhileParsingString);
    ++pos_;
    if (c != expected) return fail(JsonSyntaxCode::LoneLeadingSurrogate);
    return true;
  }

  bool parse_escape(std::string& out) {
    const int c = peek();
    if (c == -1) return fail_eof(JsonSyntaxCode::EofWhileParsingString);
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(JsonSyntaxCode::InvalidEscape);
    }
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(JsonSyntaxCode::LoneTrailingSurrogate);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!expect_after_surrogate('\\') || !expect_after_surrogate('u')) return false;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(JsonSyntaxCode::LoneLeadingSurrogate);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool open_container() {
    ++pos_;
    if (budget_ == 1) return fail(JsonSyntaxCode::RecursionLimitExceeded);
    --budget_;
    return true;
  }

  // Elements and members are gathered on scratch stacks shared by all
  // levels (a container's items sit above its parent's) and moved into a
  // container of exactly their number when it closes.
  JsonValue parse_array() {
    if (!open_container()) return {};
    const std::size_t base = items_.size();
    int c = skip_whitespace();
    if (c == -1) {
      fail_eof(JsonSyntaxCode::EofWhileParsingList);
      return {};
    }
    if (c != ']') {
      for (;;) {
        JsonValue item = parse_value();
        if (failed_) return {};
        items_.push_back(std::move(item));
        c = skip_whitespace();
        if (c == ',') {
          ++pos_;
          if (skip_whitespace() == ']') {
            ++pos_;
            fail(JsonSyntaxCode::TrailingComma);
            return {};
          }
          continue;
        }
        if (c == ']') break;
        if (c == -1) {
          fail_eof(JsonSyntaxCode::EofWhileParsingList);
          return {};
        }
        ++pos_;
        fail(JsonSyntaxCode::ExpectedListCommaOrEnd);
        return {};
      }
    }
    ++pos_;
    ++budget_;
    JsonArray array(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                    std::make_move_iterator(items_.end()));
    items_.resize(base);
    return JsonValue::array(std::move(array));
  }

  JsonValue parse_object() {
    if (!open_container()) return {};
    const std::size_t base = members_.size();
    int c = skip_whitespace();
    if (c == -1) {
      fail_eof(JsonSyntaxCode::EofWhileParsingObject);
      return {};
    }
    if (c != '}') {
      for (;;) {
        if (c == -1) {
          fail_eof(JsonSyntaxCode::EofWhileParsingValue);
          return {};
        }
        ++pos_;
        if (c != '"') {
          fail(JsonSyntaxCode::KeyMustBeAString);
          return {};
        }
        std::string key;
        if (!parse_string(key)) return {};
        c = skip_whitespace();
        if (c == -1) {
          fail_eof(JsonSyntaxCode::EofWhileParsingObject);
          return {};
        }
        ++pos_;
        if (c != ':') {
          fail(JsonSyntaxCode::ExpectedColon);
          return {};
        }
        JsonValue value = parse_value();
        if (failed_) return {};
        members_.push_back(JsonMember{std::move(key), std::move(value)});
        c = skip_whitespace();
        if (c == ',') {
          ++pos_;
          c = skip_whitespace();
          if (c == '}') {
            ++pos_;
            fail(JsonSyntaxCode::TrailingComma);
            return {};
          }
          continue;
        }
        if (c == '}') break;
        if (c == -1) {
          fail_eof(JsonSyntaxCode::EofWhileParsingObject);
          return {};
        }
        ++pos_;
        fail(JsonSyntaxCode::ExpectedObjectCommaOrEnd);
        return {};
      }
    }
    ++pos_;
    if (repeated_ != nullptr && !*repeated_) note_repeated_key(base);
    ++budget_;
    std::vector<JsonMember> members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                                    std::make_move_iterator(members_.end()));
    members_.resize(base);
    return JsonValue::object(JsonObject::from_members(std::move(members)));
  }

  // The object whose members start at `base` is about to close.
  void note_repeated_key(std::size_t base) {
    std::vector<std::string_view> keys;
    keys.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i) keys.push_back(members_[i].key);
    std::sort(keys.begin(), keys.end());
    const auto twice = std::adjacent_find(keys.begin(), keys.end());
    if (twice == keys.end()) return;
    *repeated_ = RepeatedKey{std::string(*twice), static_cast<std::size_t>(kDepthBudget - budget_)};
  }

  const char* begin_;
  const char* end_;
  const char* pos_;
  const char* limit_;
  const CancelPoll& poll_;
  NumberSpelling spelling_;
  std::optional<RepeatedKey>* repeated_;
  bool interrupted_ = false;
  bool failed_ = false;
  int budget_ = kDepthBudget;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
  JsonSyntaxError error_{};
};

}  // namespace

std::expected<JsonValue, JsonError> parse_json_text(std::string_view text, CancelPoll& poll, NumberSpelling spelling) {
  return Reader(text, poll, spelling).run();
}

std::expected<JsonValue, JsonError> parse_json_text(std::string_view text, CancelPoll& poll, NumberSpelling spelling,
                                                    std::optional<RepeatedKey>& repeated) {
  repeated.reset();
  return Reader(text, poll, spelling, &repeated).run();
}

}  // namespace roz::sql::json
