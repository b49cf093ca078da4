// Scores of how well a document matches a query: TS_RANK and TS_RANK_CD.
//
// Both score the occurrences of the query's lexemes that the document
// holds, with the fixed weights A 1.0, B 0.4, C 0.2 and D 0.1.
// `rank_tsvector` adds, for every positive lexeme node (one under an even
// number of Nots), the sum of its occurrences' weights times 1 + ln(1 + k)
// for k occurrences, and needs no match. `rank_cover_density` is cover
// density ranking: it sums over the covers of the document (the shortest
// runs of occurrences that satisfy the query, And, Or, Not and phrases
// included) each cover's harmonic mean weight divided by 1 + the number of
// other words inside it. The normalisation flags then divide by the
// document length D (1: 1 + ln D for TS_RANK, ln(D + 1) for TS_RANK_CD;
// 2: D), the number of lexemes U (8: U; 16: 1 + ln U, or log2(U + 1) for
// TS_RANK_CD), for TS_RANK_CD 4 by the mean harmonic distance between
// covers, and 32 maps s to s / (1 + s); other bits change nothing. Where
// TS_RANK_CD counts D, an entry without positions is one word.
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
