// Scores of how well a document matches a query: TS_RANK and TS_RANK_CD.
//
// Neither needs the query to match; both score the occurrences of its
// lexemes that the document holds, with the fixed weights A 1.0, B 0.4,
// C 0.2 and D 0.1. `rank_tsvector` adds, for every positive lexeme node
// (one under an even number of Nots), the sum of its occurrences' weights
// times 1 + ln(1 + k) for k occurrences. `rank_cover_density` ignores
// everything under a Not, needs every remaining lexeme to occur, and scores
// the densest window of occurrences that covers them all: the window's
// weight over its span of positions. The normalisation flags then divide by
// the document length (1: 1 + ln D, 2: D), the number of lexemes (8: U,
// 16: 1 + ln U), and 32 maps s to s / (1 + s); other bits change nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

std::expected<Value, SqlError> rank_tsvector(std::span<const std::uint8_t> tsvector,
                                             std::span<const std::uint8_t> tsquery, std::int64_t flags,
                                             const CancelFlag* cancel);

std::expected<Value, SqlError> rank_cover_density(std::span<const std::uint8_t> tsvector,
                                                  std::span<const std::uint8_t> tsquery, std::int64_t flags,
                                                  const CancelFlag* cancel);

}  // namespace roz::sql::fts
