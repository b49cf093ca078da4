// The tokeniser: document text to position-numbered lexemes.
//
// The text is normalised (NFKC), lower-cased (full Unicode mapping) and
// split into words at the default word boundaries, keeping the segments
// that hold a word character. Under simple (configuration 0) every word is a
// lexeme; under english (every other id) a stop word becomes a placeholder
// that holds its position but no text, and every other word becomes its
// Snowball English stem (an empty stem is dropped and takes no position).
// Positions count the tokens from 1 and stop growing at 16383, the last
// one a tsvector stores: every later word stands there.
//
// A text of ASCII characters only takes a shortcut with the same result:
// ASCII is its own NFKC form, lower-cases byte by byte and holds no
// character that attaches to another, and under english each word's stop
// test and stem are remembered per thread (both are functions of the word).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"

namespace roz::sql::fts {

inline constexpr std::uint16_t kTokenPositionCap = 16383;

struct Token {
  std::string text;  // empty for a stop-word placeholder
  std::uint16_t position = 0;
  bool is_stop = false;

  bool operator==(const Token&) const = default;
};

std::expected<std::vector<Token>, SqlError> tokenize_to_tsvector(std::uint8_t config, std::string_view text,
                                                                 const CancelFlag* cancel);

// The tokens of a text in storage that a caller reuses from text to text:
// the lexemes' bytes one after another, and each token's slice of them.
struct TokenList {
  struct Ref {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint16_t position = 0;
    bool is_stop = false;
  };
  std::string lexemes;
  std::vector<Ref> tokens;

  std::string_view lexeme(const Ref& token) const { return std::string_view(lexemes).substr(token.offset, token.length); }
};

// tokenize_to_tsvector into `out` (replaced; unspecified on an error).
std::expected<void, SqlError> tokenize_into(std::uint8_t config, std::string_view text, const CancelFlag* cancel,
                                            TokenList& out);

// The path for every text, without the ASCII shortcut: what the shortcut
// must agree with.
std::expected<std::vector<Token>, SqlError> tokenize_to_tsvector_general(std::uint8_t config, std::string_view text,
                                                                         const CancelFlag* cancel);

}  // namespace roz::sql::fts
