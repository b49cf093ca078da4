// Word boundaries by the default rules of Unicode Standard Annex #29.
//
// Our own rule engine over ICU's Word_Break and Extended_Pictographic
// properties (ICU's word iterator follows tailored rules, not the default
// ones). The text is split into segments that cover it completely, in
// order: words, and the spaces and punctuation between them, alike; the
// tokeniser keeps the segments with a word character, headlines keep all.
// Ill-formed UTF-8 is read as U+FFFD, one per maximal ill-formed prefix.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace roz::sql::fts {

// The byte offsets of the boundaries, ascending: 0 first and the text's
// length last (only 0 for an empty text).
std::vector<std::size_t> word_boundaries(std::string_view text);

// The segments between consecutive boundaries, as slices of the text.
std::vector<std::string_view> word_segments(std::string_view text);

// word_segments of a text of ASCII characters only, into `out` (replaced),
// whose storage a caller reuses from text to text.
void ascii_word_segments(std::string_view text, std::vector<std::string_view>& out);

}  // namespace roz::sql::fts
