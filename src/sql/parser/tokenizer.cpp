#include "sql/parser/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace roz::sql::parser {
namespace {

constexpr Sym kLastSym = Sym::PipeGt;

// For each first byte, the symbols that start with it, longest first, so
// that the first match is the longest one.
struct SymbolTable {
  std::array<std::vector<Sym>, 128> by_first;
  SymbolTable() {
    for (int i = 1; i <= static_cast<int>(kLastSym); ++i) {
      Sym s = static_cast<Sym>(i);
      auto text = symbol_text(s);
      by_first[static_cast<unsigned char>(text[0])].push_back(s);
    }
    for (auto& list : by_first) {
      std::stable_sort(list.begin(), list.end(), [](Sym a, Sym b) {
        return symbol_text(a).size() > symbol_text(b).size();
      });
    }
  }
};

const SymbolTable& symbol_table() {
  static const SymbolTable table;
  return table;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_ident_start(char c) { return is_ascii_letter(c) || c == '_' || is_non_ascii(c); }
bool is_ident_part(char c) { return is_ident_start(c) || is_digit(c) || c == '$'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_tag_char(char c) { return is_ascii_letter(c) || is_digit(c) || c == '_' || is_non_ascii(c); }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool valid_code_point(std::uint32_t cp) { return cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

ParseError null_character_error(std::string_view sql, std::size_t nul) {
  std::uint32_t line = 1, column = 1;
  for (std::size_t i = 0; i < nul; ++i) {
    if (sql[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(sql[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return ParseError{ParseError::Kind::Tokenizer, "invalid null character in SQL text", line, column};
}

// The most tokens reserved up front (a token is about 128 bytes).
constexpr std::size_t kReservedTokens = 1024;

class Tokenizer {
 public:
  Tokenizer(std::string_view sql, const Dialect& dialect) : sql_(sql), dialect_(dialect) {}

  std::expected<std::vector<Token>, ParseError> run() {
    std::vector<Token> tokens;
    // A guess from the length, capped: one long literal is one token, so
    // past the cap the list grows with the tokens actually read.
    tokens.reserve(std::min<std::size_t>(sql_.size() / 4 + 2, kReservedTokens));
    bool space = false;
    bool newline = false;
    const bool has_nul = sql_.find('\0') != std::string_view::npos;
    while (true) {
      const std::size_t gap = pos_;
      auto skipped = skip_space_and_comments(space, newline);
      if (!skipped) return std::unexpected(skipped.error());
      if (has_nul) {
        if (auto clean = refuse_null_in(gap, pos_); !clean) return std::unexpected(std::move(clean.error()));
      }
      if (pos_ >= sql_.size()) break;
      Token token;
      token.space_before = space;
      token.newline_before = newline;
      token.hint = std::move(hint_);
      hint_.reset();
      token.line = line_;
      token.column = column_;
      token.offset = static_cast<std::uint32_t>(pos_);
      auto read = read_token(token);
      if (!read) return std::unexpected(read.error());
      token.end = static_cast<std::uint32_t>(pos_);
      if (has_nul && token.kind != TokenKind::String) {
        if (auto clean = refuse_null_in(token.offset, pos_); !clean) return std::unexpected(std::move(clean.error()));
      }
      // Adjacent string constants separated by a line feed are one string.
      if (token.kind == TokenKind::String && token.string_kind == StringKind::Single && newline &&
          !tokens.empty() && tokens.back().kind == TokenKind::String &&
          tokens.back().string_kind == StringKind::Single) {
        tokens.back().text += token.text;
        tokens.back().end = token.end;
      } else {
        tokens.push_back(std::move(token));
      }
      space = false;
      newline = false;
    }
    Token eof;
    eof.kind = TokenKind::Eof;
    eof.line = line_;
    eof.column = column_;
    eof.offset = eof.end = static_cast<std::uint32_t>(pos_);
    eof.space_before = space;
    eof.hint = std::move(hint_);
    tokens.push_back(std::move(eof));
    return tokens;
  }

 private:
  char at(std::size_t i) const { return i < sql_.size() ? sql_[i] : '\0'; }
  char cur() const { return at(pos_); }

  // Moves over n bytes, keeping line and column.
  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && pos_ < sql_.size(); ++i) {
      char c = sql_[pos_++];
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

  ParseError error_at(std::uint32_t line, std::uint32_t column, std::string message) const {
    return ParseError{ParseError::Kind::Tokenizer, std::move(message), line, column};
  }

  std::expected<void, ParseError> skip_space_and_comments(bool& space, bool& newline) {
    while (pos_ < sql_.size()) {
      char c = cur();
      if (is_space(c)) {
        space = true;
        if (c == '\n') newline = true;
        advance();
      } else if (c == '-' && at(pos_ + 1) == '-') {
        space = true;
        while (pos_ < sql_.size() && cur() != '\n') advance();
      } else if (c == '/' && at(pos_ + 1) == '*') {
        space = true;
        auto line = line_, column = column_;
        bool hint = at(pos_ + 2) == '+';
        advance(hint ? 3 : 2);
        std::size_t body = pos_;
        int depth = 1;
        while (depth > 0) {
          if (pos_ >= sql_.size()) return std::unexpected(error_at(line, column, "unterminated block comment"));
          if (cur() == '/' && at(pos_ + 1) == '*') {
            ++depth;
            advance(2);
          } else if (cur() == '*' && at(pos_ + 1) == '/') {
            --depth;
            advance(2);
          } else {
            if (cur() == '\n') newline = true;
            advance();
          }
        }
        if (hint && !hint_) hint_ = std::string(sql_.substr(body, pos_ - 2 - body));
      } else {
        break;
      }
    }
    return {};
  }

  std::expected<void, ParseError> read_token(Token& t) {
    char c = cur();
    char n = at(pos_ + 1);
    // String prefixes come before words: E'..', N'..', X'..', B'..', U&'..'.
    if ((c == 'E' || c == 'e') && n == '\'') return read_escaped_string(t);
    if ((c == 'N' || c == 'n') && n == '\'') return read_prefixed_quoted(t, StringKind::National);
    if ((c == 'X' || c == 'x') && n == '\'') return read_prefixed_quoted(t, StringKind::Hex);
    if ((c == 'B' || c == 'b') && n == '\'') return read_prefixed_quoted(t, StringKind::Bit);
    if ((c == 'U' || c == 'u') && n == '&' && at(pos_ + 2) == '\'') return read_unicode_string(t);
    if ((c == 'U' || c == 'u') && n == '&' && at(pos_ + 2) == '"') return read_unicode_identifier(t);
    if (is_ident_start(c)) {
      read_word(t);
      return {};
    }
    if (c == '"') return read_quoted_identifier(t, '"');
    if (c == '`' && dialect_.backtick_identifiers) return read_quoted_identifier(t, '`');
    if (c == '\'') {
      t.kind = TokenKind::String;
      t.string_kind = StringKind::Single;
      return read_quoted_body(t, '\'', "unterminated string literal");
    }
    if (is_digit(c) || (c == '.' && is_digit(n))) {
      read_number(t);
      return {};
    }
    if (c == '$') return read_dollar(t);
    return read_symbol(t);
  }

  void read_word(Token& t) {
    std::size_t start = pos_;
    while (pos_ < sql_.size() && is_ident_part(cur())) advance();
    t.kind = TokenKind::Word;
    t.text.assign(sql_.substr(start, pos_ - start));
    t.keyword = lookup_keyword(t.text);
  }

  // Reads up to and past the closing quote; a doubled quote is one quote.
  std::expected<void, ParseError> read_quoted_body(Token& t, char quote, const char* unterminated) {
    auto line = t.line, column = t.column;
    advance();  // opening quote
    std::size_t chunk = pos_;
    while (true) {
      std::size_t close = sql_.find(quote, pos_);
      if (close == std::string_view::npos) return std::unexpected(error_at(line, column, unterminated));
      advance(close - pos_);
      t.text.append(sql_.substr(chunk, pos_ - chunk));
      advance();  // the quote
      if (cur() == quote) {
        t.text += quote;
        advance();
        chunk = pos_;
        continue;
      }
      return {};
    }
  }

  std::expected<void, ParseError> read_quoted_identifier(Token& t, char quote) {
    t.kind = TokenKind::Word;
    t.quote = quote;
    return read_quoted_body(t, quote, "unterminated quoted identifier");
  }

  std::expected<void, ParseError> read_prefixed_quoted(Token& t, StringKind kind) {
    advance();  // the prefix letter
    t.kind = TokenKind::String;
    t.string_kind = kind;
    auto body = read_quoted_body(t, '\'', "unterminated string literal");
    if (!body || (kind != StringKind::Hex && kind != StringKind::Bit)) return body;
    const std::string& digits = t.text;
    for (std::size_t i = 0; i < digits.size();) {
      char c = digits[i];
      if (kind == StringKind::Hex ? is_hex(c) : (c == '0' || c == '1')) {
        ++i;
        continue;
      }
      std::size_t length = 1;
      while (i + length < digits.size() && (static_cast<unsigned char>(digits[i + length]) & 0xC0) == 0x80) ++length;
      return std::unexpected(error_at(t.line, t.column, "\"" + digits.substr(i, length) + "\" is not a valid " +
                                                            (kind == StringKind::Hex ? "hexadecimal" : "binary") +
                                                            " digit"));
    }
    return {};
  }

  std::expected<void, ParseError> read_escaped_string(Token& t) {
    auto line = t.line, column = t.column;
    t.kind = TokenKind::String;
    t.string_kind = StringKind::Escaped;
    advance(2);  // E'
    std::string& out = t.text;
    std::uint32_t pending_high = 0;  // a UTF-16 high surrogate waiting for its pair
    auto bad = [&](const char* what) { return std::unexpected(error_at(line, column, what)); };
    while (true) {
      if (pos_ >= sql_.size()) return bad("unterminated string literal");
      char c = cur();
      if (c == '\'') {
        if (at(pos_ + 1) == '\'') {
          out += '\'';
          advance(2);
          continue;
        }
        advance();
        break;
      }
      if (c != '\\') {
        if (pending_high) return bad("invalid Unicode surrogate pair in escape string");
        out += c;
        advance();
        continue;
      }
      char e = at(pos_ + 1);
      if (pos_ + 1 >= sql_.size()) return bad("unterminated string literal");
      advance(2);
      std::uint32_t cp = 0;
      bool is_unicode = false;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
          if (!is_hex(cur())) return bad("invalid hexadecimal escape in escape string");
          int v = 0;
          for (int k = 0; k < 2 && is_hex(cur()); ++k) {
            v = v * 16 + hex_value(cur());
            advance();
          }
          if (v == 0) return bad("invalid null character in escape string");
          out += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          int digits = e == 'u' ? 4 : 8;
          for (int k = 0; k < digits; ++k) {
            if (!is_hex(cur())) return bad("invalid Unicode escape in escape string");
            cp = cp * 16 + static_cast<std::uint32_t>(hex_value(cur()));
            advance();
          }
          is_unicode = true;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && cur() >= '0' && cur() <= '7'; ++k) {
              v = v * 8 + (cur() - '0');
              advance();
            }
            if ((v & 0xFF) == 0) return bad("invalid null character in escape string");
            out += static_cast<char>(v & 0xFF);
          } else {
            out += e;
            // A multi-byte character after the backslash is taken whole.
            while (pos_ < sql_.size() && (static_cast<unsigned char>(cur()) & 0xC0) == 0x80) {
              out += cur();
              advance();
            }
          }
      }
      if (is_unicode) {
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pending_high) return bad("invalid Unicode surrogate pair in escape string");
          pending_high = cp;
          continue;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (!pending_high) return bad("invalid Unicode surrogate pair in escape string");
          cp = 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00);
          pending_high = 0;
        } else if (pending_high) {
          return bad("invalid Unicode surrogate pair in escape string");
        }
        if (!valid_code_point(cp)) return bad("invalid Unicode escape value in escape string");
        append_utf8(out, cp);
      } else if (pending_high) {
        return bad("invalid Unicode surrogate pair in escape string");
      }
    }
    if (pending_high) return bad("invalid Unicode surrogate pair in escape string");
    if (!valid_utf8(out)) return bad("invalid byte sequence in escape string");
    return {};
  }

  std::expected<void, ParseError> read_unicode_string(Token& t) {
    t.kind = TokenKind::String;
    t.string_kind = StringKind::Unicode;
    return read_unicode_escaped(t, '\'', "unterminated string literal", "invalid Unicode escape in string");
  }

  // U&"..." is a quoted identifier written with the escapes of U&'...'.
  std::expected<void, ParseError> read_unicode_identifier(Token& t) {
    t.kind = TokenKind::Word;
    t.quote = '"';
    return read_unicode_escaped(t, '"', "unterminated quoted identifier", "invalid Unicode escape in identifier");
  }

  // The body after U& up to the closing quote, and a UESCAPE clause after
  // it, with eXXXX, e+XXXXXX and ee replaced (e the escape character,
  // backslash unless UESCAPE names another; UTF-16 surrogate pairs joined),
  // into t.text.
  std::expected<void, ParseError> read_unicode_escaped(Token& t, char quote, const char* unterminated,
                                                      const char* invalid) {
    auto line = t.line, column = t.column;
    advance(2);  // U&
    Token raw;
    raw.line = line;
    raw.column = column;
    auto body = read_quoted_body(raw, quote, unterminated);
    if (!body) return body;
    auto escape_char = read_uescape();
    if (!escape_char) return std::unexpected(std::move(escape_char.error()));
    const char escape = *escape_char;
    const std::string& s = raw.text;
    std::uint32_t pending_high = 0;
    auto bad = [&] { return std::unexpected(error_at(line, column, invalid)); };
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] != escape) {
        if (pending_high) return bad();
        t.text += s[i++];
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == escape) {
        if (pending_high) return bad();
        t.text += escape;
        i += 2;
        continue;
      }
      std::size_t digits = 4;
      std::size_t first = i + 1;
      if (first < s.size() && s[first] == '+') {
        digits = 6;
        ++first;
      }
      if (first + digits > s.size()) return bad();
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        if (!is_hex(s[first + k])) return bad();
        cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s[first + k]));
      }
      i = first + digits;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pending_high) return bad();
        pending_high = cp;
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (!pending_high) return bad();
        cp = 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00);
        pending_high = 0;
      } else if (pending_high) {
        return bad();
      }
      if (!valid_code_point(cp)) return bad();
      append_utf8(t.text, cp);
    }
    if (pending_high) return bad();
    return {};
  }

  // After a U& string or identifier: the escape character a following
  // UESCAPE 'c' names (the clause consumed), else a backslash (nothing
  // consumed).
  std::expected<char, ParseError> read_uescape() {
    std::size_t pos = pos_;
    std::uint32_t line = line_, column = column_;
    std::optional<std::string> hint = hint_;
    bool space = false, newline = false;
    auto skipped = skip_space_and_comments(space, newline);
    bool clause = skipped && sql_.size() - pos_ >= 7 && !is_ident_part(at(pos_ + 7));
    for (std::size_t i = 0; clause && i < 7; ++i) clause = (sql_[pos_ + i] & ~0x20) == "UESCAPE"[i];
    if (!clause) {
      pos_ = pos;
      line_ = line;
      column_ = column;
      hint_ = std::move(hint);
      return '\\';
    }
    advance(7);
    if (auto after = skip_space_and_comments(space, newline); !after) return std::unexpected(std::move(after.error()));
    Token escape;
    escape.line = line_;
    escape.column = column_;
    if (cur() != '\'') {
      return std::unexpected(error_at(escape.line, escape.column, "UESCAPE must be followed by a simple string literal"));
    }
    auto body = read_quoted_body(escape, '\'', "unterminated string literal");
    if (!body) return std::unexpected(std::move(body.error()));
    char c = escape.text.size() == 1 ? escape.text[0] : '\0';
    if (escape.text.size() != 1 || is_hex(c) || c == '+' || c == '\'' || c == '"' || is_space(c)) {
      return std::unexpected(error_at(escape.line, escape.column, "invalid Unicode escape character"));
    }
    return c;
  }

  void read_digits(std::string& out) {
    while (pos_ < sql_.size()) {
      char c = cur();
      if (is_digit(c)) {
        out += c;
        advance();
      } else if (c == '_' && !out.empty() && is_digit(out.back()) && is_digit(at(pos_ + 1))) {
        advance();  // separator between digits: dropped
      } else {
        break;
      }
    }
  }

  void read_number(Token& t) {
    t.kind = TokenKind::Number;
    std::string& out = t.text;
    read_digits(out);
    if (cur() == '.' && at(pos_ + 1) != '.') {
      out += '.';
      advance();
      read_digits(out);
    }
    char e = cur();
    if (e == 'e' || e == 'E') {
      std::size_t k = pos_ + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (is_digit(at(k))) {
        out += e;
        advance();
        if (cur() == '+' || cur() == '-') {
          out += cur();
          advance();
        }
        read_digits(out);
      }
    }
  }

  std::expected<void, ParseError> read_dollar(Token& t) {
    auto line = t.line, column = t.column;
    std::size_t k = pos_ + 1;
    // $+1, $-1, $+ and $-: placeholders the conversion reads (or refuses).
    if (at(k) == '+' || at(k) == '-') {
      ++k;
      while (is_digit(at(k))) ++k;
      t.kind = TokenKind::Placeholder;
      t.text.assign(sql_.substr(pos_, k - pos_));
      advance(k - pos_);
      return {};
    }
    if (is_digit(at(k))) {
      advance();
      t.kind = TokenKind::Placeholder;
      t.text = "$";
      while (pos_ < sql_.size() && is_digit(cur())) {
        t.text += cur();
        advance();
      }
      return {};
    }
    while (k < sql_.size() && is_tag_char(sql_[k])) ++k;
    if (at(k) == '$') {
      std::string_view delim = sql_.substr(pos_, k + 1 - pos_);
      std::size_t close = sql_.find(delim, k + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(error_at(line, column, "unterminated dollar-quoted string"));
      }
      t.kind = TokenKind::String;
      t.string_kind = StringKind::Dollar;
      t.tag.assign(delim.substr(1, delim.size() - 2));
      t.text.assign(sql_.substr(k + 1, close - (k + 1)));
      advance(close + delim.size() - pos_);
      return {};
    }
    // $name or a lone $: a placeholder the conversion will judge.
    t.kind = TokenKind::Placeholder;
    t.text.assign(sql_.substr(pos_, k - pos_));
    advance(k - pos_);
    return {};
  }

  // A NUL byte is data inside a string constant (a TEXT value may hold one,
  // and a script that writes such a value back must read); anywhere else
  // (a name, a comment, between tokens) it would hide text from whoever
  // reads the statement, so it is refused there.
  std::expected<void, ParseError> refuse_null_in(std::size_t from, std::size_t to) const {
    const std::size_t nul = sql_.substr(from, to - from).find('\0');
    if (nul == std::string_view::npos) return {};
    return std::unexpected(null_character_error(sql_, from + nul));
  }

  std::expected<void, ParseError> read_symbol(Token& t) {
    auto c = static_cast<unsigned char>(cur());
    if (c == 0) return std::unexpected(null_character_error(sql_, pos_));
    if (c < 128) {
      for (Sym s : symbol_table().by_first[c]) {
        if (s == Sym::PipeGt && !dialect_.other_syntax) continue;
        auto text = symbol_text(s);
        if (sql_.substr(pos_, text.size()) == text) {
          t.kind = TokenKind::Symbol;
          t.sym = s;
          t.text.assign(text);
          advance(text.size());
          return {};
        }
      }
    }
    std::string shown;
    if (c >= 0x20 && c < 0x7F) shown = std::string("'") + static_cast<char>(c) + "'";
    else shown = "byte " + std::to_string(c);
    return std::unexpected(error_at(t.line, t.column, "unexpected character " + shown));
  }

  std::string_view sql_;
  const Dialect& dialect_;
  std::optional<std::string> hint_;  // the first hint since the last token
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

}  // namespace

std::expected<void, ParseError> refuse_null_characters(std::string_view sql) {
  const std::size_t nul = sql.find('\0');
  if (nul == std::string_view::npos) return {};
  return std::unexpected(null_character_error(sql, nul));
}

std::expected<std::vector<Token>, ParseError> tokenize(std::string_view sql, const Dialect& dialect) {
  return Tokenizer(sql, dialect).run();
}

}  // namespace roz::sql::parser
