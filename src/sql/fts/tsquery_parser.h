// The tsquery text syntax, and the normalisation of query words.
//
// `parse_tsquery` reads the syntax of TO_TSQUERY into a tree whose lexemes
// are exactly as written; `normalize_tsquery` then replaces every lexeme by
// its normalised form under a configuration, which is where stop words are
// refused. Loosest first: "|", "&", "!", phrase operators ("<->", "<N>"),
// parentheses; binary operators associate to the left. A lexeme is a quoted
// run ('new york', no escapes) or a run of word characters (alphabetic,
// numeric or "_"), optionally followed by ":" and any of "*ABCDabcd".
//
// The literal syntax, which CAST of a text reads, differs in its lexemes
// only: a quoted run takes '' and a backslash before any character as that
// character, an unquoted one runs to white space or one of & | ! ( ) < : (a
// backslash escaping those too), and <0> is a phrase distance.
//
// The parser is one left-to-right pass with one character of look-ahead. It
// builds at most 4096 nodes, no node deeper than 64 and at most 63 "(" or
// "!" open at a time, so its recursion and every tree it returns are
// bounded. Whitespace is exactly TAB, LF, FF, CR and SPACE.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql/fts/fts_cancel.h"
#include "sql/fts/tsquery.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

enum class TsQuerySyntax : std::uint8_t { Function, Literal };

std::expected<TsQueryTree, SqlError> parse_tsquery(std::string_view text, const CancelFlag* cancel,
                                                   TsQuerySyntax syntax = TsQuerySyntax::Function);

// A tree of the same shape with every lexeme normalised; weights, prefix
// flags and distances are kept. A stop word under english fails the call.
std::expected<TsQueryTree, SqlError> normalize_tsquery(const TsQueryNode& tree, std::uint8_t config,
                                                       const CancelFlag* cancel);

// NFKC, full lower-casing, then under english the stop-word test (nothing
// for a stop word) and the Snowball English stem. The word is not segmented.
std::optional<std::string> normalize_query_word(std::uint8_t config, std::string_view word);

// `normalize_query_word` as a value: the normalised text, or NULL.
Value lexize_word(std::uint8_t config, std::string_view word);

}  // namespace roz::sql::fts
