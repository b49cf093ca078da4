// The Unicode operations of full-text search, over ICU.
//
// Texts are UTF-8. Normalisation is NFKC (compatibility decomposition, then
// canonical composition); lower-casing is the full default case mapping of
// the root locale, so a capital sigma at the end of a word becomes the final
// sigma and no locale of the process changes the result. A word character is
// one with the Alphabetic property or of general category Nd, Nl or No.
// Ill-formed UTF-8, which no text value holds, is read as U+FFFD.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"

namespace roz::sql::fts {

std::string normalize_nfkc(std::string_view text);

std::string lower_case_full(std::string_view text);

// The same, reading the flag between pieces of a long text.
std::expected<std::string, SqlError> normalize_nfkc_polled(std::string_view text, FtsPoll& poll);
std::expected<std::string, SqlError> lower_case_full_polled(std::string_view text, FtsPoll& poll);

bool is_word_character(char32_t c);

// True when some character of the text is a word character.
bool has_word_character(std::string_view text);

// The code point at text[pos] and the length of its sequence (at least 1);
// an ill-formed sequence is U+FFFD.
struct DecodedChar {
  char32_t c;
  std::size_t length;
};
DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

}  // namespace roz::sql::fts
