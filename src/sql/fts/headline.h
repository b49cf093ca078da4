// TS_HEADLINE: the whole document with its matching words marked.
//
// The document is split at the default word boundaries, every segment kept
// (words, spaces and punctuation alike). A segment matches when its
// lower-cased form, or that form normalised as a query word, equals a
// positive lexeme of the query (one under an even number of Nots); each
// match is wrapped in "<b>" and "</b>" as the document spells it, and
// everything else is copied unchanged. Prefix flags and weights play no
// part, and there are no fragments or word limits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/fts/tsquery.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

std::vector<std::string> collect_highlight_terms(const TsQueryNode& tree);

std::expected<Value, SqlError> build_headline(std::uint8_t config, std::string_view document,
                                              std::span<const std::uint8_t> tsquery, const CancelFlag* cancel);

}  // namespace roz::sql::fts
