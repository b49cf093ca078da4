// The 127 English stop words of the english configuration.
//
// Lower-case ASCII, kept sorted in unsigned byte order and found by binary
// search; a word matches only when it equals an entry byte for byte, so
// callers lower-case first.
#pragma once

#include <string_view>

namespace roz::sql::fts {

bool is_stop_word(std::string_view word);

}  // namespace roz::sql::fts
