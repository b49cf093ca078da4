// Words of a text split at Unicode white space (the White_Space property),
// as the mock models see them: exact UTF-8 bytes, no case folding, no
// punctuation stripping; empty pieces are skipped.
#pragma once

#include <cstddef>
#include <string_view>

#include "sql/types/utf8.h"

namespace roz::mem {

// Calls `visit(word)` for every word in text order.
template <typename Visit>
void for_each_white_space_word(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t space = sql::unicode_white_space_length(text, pos);
    if (space == 0) {
      const std::size_t step = sql::utf8_sequence_length(text, pos);
      pos += step == 0 ? 1 : step;
      continue;
    }
    if (pos > start) visit(text.substr(start, pos - start));
    pos += space;
    start = pos;
  }
  if (pos > start) visit(text.substr(start, pos - start));
}

}  // namespace roz::mem
