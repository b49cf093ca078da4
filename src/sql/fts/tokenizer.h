// The tokeniser: document text to position-numbered lexemes.
//
// The text is normalised (NFKC), lower-cased (full Unicode mapping) and
// split into words at the default word boundaries, keeping the segments
// that hold a word character. Under simple (configuration 0) every word is a
// lexeme; under english (every other id) a stop word becomes a placeholder
// that holds its position but no text, and every other word becomes its
// Snowball English stem (an empty stem is dropped and takes no position).
// Positions count the tokens from 1 and stop growing at 16384, one above
// what a tsvector stores, so the builder drops those occurrences and marks
// the value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"

namespace roz::sql::fts {

inline constexpr std::uint16_t kTokenPositionCap = 16384;

struct Token {
  std::string text;  // empty for a stop-word placeholder
  std::uint16_t position = 0;
  bool is_stop = false;

  bool operator==(const Token&) const = default;
};

std::expected<std::vector<Token>, SqlError> tokenize_to_tsvector(std::uint8_t config, std::string_view text,
                                                                 const CancelFlag* cancel);

}  // namespace roz::sql::fts
