#include "sql/eval/like.h"

#include <optional>
#include <string>

#include "sql/eval/collation_rules.h"

namespace roz::sql {

namespace {

// The code point at `pos` and the position after it. The texts are UTF-8 by
// the value invariant; a stray byte still counts as one character of its own.
struct Decoded {
  char32_t cp;
  std::size_t next;
};

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (pos + len > s.size()) len = 1;
  if (len == 1) return {b0, pos + 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {b0, pos + 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, pos + len};
}

constexpr char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

enum class TokenKind { Any, One, Literal };
struct Token {
  TokenKind kind;
  char32_t cp;
  std::size_t next;
};

Token token_at(std::string_view pattern, std::size_t pos, std::optional<char32_t> escape) {
  Decoded d = decode_at(pattern, pos);
  if (escape && d.cp == *escape && d.next < pattern.size()) {
    Decoded lit = decode_at(pattern, d.next);
    return {TokenKind::Literal, lit.cp, lit.next};
  }
  if (d.cp == '%') return {TokenKind::Any, d.cp, d.next};
  if (d.cp == '_') return {TokenKind::One, d.cp, d.next};
  return {TokenKind::Literal, d.cp, d.next};
}

}  // namespace

bool like_matches(std::string_view text, std::string_view pattern, std::optional<char32_t> escape) {
  std::size_t t = 0;
  std::size_t p = 0;
  // Where to resume after the latest %: the pattern position after it and
  // the text position it has absorbed up to.
  std::optional<std::size_t> star_p;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const Token tok = token_at(pattern, p, escape);
      if (tok.kind == TokenKind::Any) {
        star_p = tok.next;
        star_t = t;
        p = tok.next;
        continue;
      }
      const Decoded c = decode_at(text, t);
      if (tok.kind == TokenKind::One || fold(tok.cp) == fold(c.cp)) {
        t = c.next;
        p = tok.next;
        continue;
      }
    }
    if (!star_p) return false;
    star_t = decode_at(text, star_t).next;
    t = star_t;
    p = *star_p;
    // A literal after the %: skip straight to the next text character that
    // can start a match.
    if (p < pattern.size()) {
      const Token next = token_at(pattern, p, escape);
      if (next.kind == TokenKind::Literal) {
        while (t < text.size()) {
          const Decoded c = decode_at(text, t);
          if (fold(c.cp) == fold(next.cp)) break;
          t = c.next;
        }
        star_t = t;
      }
    }
  }
  while (p < pattern.size()) {
    const Token tok = token_at(pattern, p, escape);
    if (tok.kind != TokenKind::Any) return false;
    p = tok.next;
  }
  return true;
}

std::expected<Value, SqlError> like_match(const Value& value, const Value& pattern, const Value* escape,
                                          bool negated) {
  if (value.is_null() || pattern.is_null()) return Value::null();
  if (value.kind() != ValueKind::Text) return std::unexpected(SqlError::type_mismatch("TEXT", value.data_type().to_string()));
  if (pattern.kind() != ValueKind::Text) {
    return std::unexpected(SqlError::type_mismatch("TEXT", pattern.data_type().to_string()));
  }
  const std::string_view pat = pattern.as_text();
  if (pat.size() > kMaxLikePatternBytes) {
    return std::unexpected(SqlError::invalid_value("LIKE pattern too long (" + std::to_string(pat.size()) +
                                                   " chars, max " + std::to_string(kMaxLikePatternBytes) + ")"));
  }
  std::optional<char32_t> escape_cp;
  if (escape != nullptr) {
    if (escape->is_null()) return Value::null();
    if (escape->kind() != ValueKind::Text) return std::unexpected(SqlError::type_mismatch("TEXT", "non-text"));
    const std::string_view e = escape->as_text();
    if (e.empty()) return std::unexpected(like_escape_error());
    const Decoded d = decode_at(e, 0);
    if (d.next != e.size()) return std::unexpected(like_escape_error());
    escape_cp = d.cp;
  }
  return Value::boolean(like_matches(value.as_text(), pat, escape_cp) != negated);
}

LikePattern::LikePattern(std::string_view pattern, std::optional<char32_t> escape)
    : pattern_(pattern), escape_(escape) {
  std::size_t begin = 0;
  std::size_t end = pattern.size();
  while (begin < end && pattern[begin] == '%') ++begin;
  while (end > begin && pattern[end - 1] == '%') --end;
  const std::string_view middle = pattern.substr(begin, end - begin);
  if (middle.find_first_of("%_") != std::string_view::npos) return;
  // An escape character anywhere changes what the pattern means.
  if (escape) {
    for (std::size_t at = 0; at < pattern.size();) {
      const Decoded d = decode_at(pattern, at);
      if (d.cp == *escape) return;
      at = d.next;
    }
  }
  const bool leading = begin > 0;
  const bool trailing = end < pattern.size();
  shape_ = leading ? (trailing ? Shape::Contains : Shape::Suffix) : (trailing ? Shape::Prefix : Shape::Exact);
  literal_.reserve(middle.size());
  for (char c : middle) {
    const char folded = static_cast<char>(fold(static_cast<unsigned char>(c)));
    has_letters_ = has_letters_ || folded != c || (c >= 'a' && c <= 'z');
    literal_.push_back(folded);
  }
}

bool LikePattern::equal_at(std::string_view text, std::size_t at) const {
  if (!has_letters_) return text.compare(at, literal_.size(), literal_) == 0;
  for (std::size_t i = 0; i < literal_.size(); ++i) {
    if (static_cast<char>(fold(static_cast<unsigned char>(text[at + i]))) != literal_[i]) return false;
  }
  return true;
}

bool LikePattern::matches(std::string_view text) const {
  const std::size_t n = literal_.size();
  switch (shape_) {
    case Shape::General: return like_matches(text, pattern_, escape_);
    case Shape::Exact: return text.size() == n && equal_at(text, 0);
    case Shape::Prefix: return text.size() >= n && equal_at(text, 0);
    case Shape::Suffix: return text.size() >= n && equal_at(text, text.size() - n);
    case Shape::Contains:
      if (!has_letters_) return text.find(literal_) != std::string_view::npos;
      for (std::size_t at = 0; at + n <= text.size(); ++at) {
        if (equal_at(text, at)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace roz::sql
