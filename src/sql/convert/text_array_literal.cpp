#include "sql/convert/text_array_literal.h"

#include <string>
#include <vector>

#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Value, SqlError> run() {
    skip_blanks();
    if (!take('{')) return malformed();
    std::vector<Value> elements;
    skip_blanks();
    if (!take('}')) {
      while (true) {
        skip_blanks();
        auto element = at('"') ? quoted() : unquoted();
        if (!element) return std::unexpected(std::move(element.error()));
        elements.push_back(std::move(*element));
        skip_blanks();
        if (take('}')) break;
        if (!take(',')) return malformed();
      }
    }
    skip_blanks();
    if (pos_ != text_.size()) return malformed();
    return Value::array(std::move(elements));
  }

 private:
  std::expected<Value, SqlError> quoted() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && ++pos_ == text_.size()) break;
      out += text_[pos_++];
    }
    if (!take('"')) return malformed();
    return Value::text(std::move(out));
  }

  // Up to the next unescaped comma or closing brace, trailing blanks that
  // were not escaped dropped.
  std::expected<Value, SqlError> unquoted() {
    std::string out;
    std::size_t kept = 0;  // length of `out` up to its last escaped or non-blank byte
    bool escaped = false;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}') {
      const char c = text_[pos_];
      if (c == '"' || c == '{') return malformed();
      if (c == '\\') {
        if (++pos_ == text_.size()) return malformed();
        out += text_[pos_++];
        kept = out.size();
        escaped = true;
        continue;
      }
      out += c;
      ++pos_;
      if (!is_blank(c)) kept = out.size();
    }
    out.resize(kept);
    if (out.empty() && !escaped) return malformed();
    if (!escaped && ascii_upper(out) == "NULL") return Value::null();
    return Value::text(std::move(out));
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  std::unexpected<SqlError> malformed() const {
    return std::unexpected(SqlError::invalid_value("malformed array literal: \"" + std::string(text_) + "\""));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Value, SqlError> parse_text_array_literal(std::string_view text) { return Reader(text).run(); }

}  // namespace roz::sql
