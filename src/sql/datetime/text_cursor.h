// A forward cursor over date and time text, shared by the pattern reader and
// the RFC 9557 reader. It only moves forward; a failed read may leave it
// anywhere, since readers give up on the first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/types/ascii_text.h"

namespace roz::sql {

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool next_is_digit() const { return pos_ < text_.size() && is_ascii_digit(text_[pos_]); }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }
  std::optional<char> take_any() {
    if (at_end()) return std::nullopt;
    return text_[pos_++];
  }
  // As many digits as there are, up to `max`; nothing when fewer than `min`.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < max && next_is_digit()) {
      value = value * 10 + (text_[pos_++] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  std::size_t position() const { return pos_; }
  std::string_view slice(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace roz::sql
