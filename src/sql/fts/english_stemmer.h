// The Snowball English stemmer, over libstemmer.
//
// A stemmer instance keeps working state between calls, so each thread
// owns one. The stem of a word may be empty; callers decide what an empty
// stem means.
#pragma once

#include <string>
#include <string_view>

namespace roz::sql::fts {

std::string english_stem(std::string_view word);

}  // namespace roz::sql::fts
