// SETWEIGHT and NUMNODE cores: new weights for a tsvector's positions, and
// the node count of a tsquery.
//
// The result of a set-weight goes through `TsVectorBuilder`, so positions
// stay ordered by (position, weight) and two words that become equal (one
// position formerly stored under two weights) collapse into one. Entries
// without positions stay bare.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sql/fts/fts_cancel.h"
#include "sql/fts/tsquery.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

// Weight classes: 3 A, 2 B, 1 C, 0 D.
std::expected<Value, SqlError> set_weight_all(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                              const CancelFlag* cancel);

// Only the entries whose lexeme is a Text element of the array (NULLs
// skipped; any other element is a type mismatch, checked before the tsvector
// is read). An array without text elements changes nothing.
std::expected<Value, SqlError> set_weight_for_lexemes(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                                      std::span<const Value> lexemes, const CancelFlag* cancel);

// Every node, lexemes and operators.
std::expected<std::uint64_t, SqlError> count_query_nodes(const TsQueryNode& tree, const CancelFlag* cancel);

}  // namespace roz::sql::fts
