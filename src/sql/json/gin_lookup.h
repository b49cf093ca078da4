// What a JSON condition looks up in a GIN index: the terms under which every
// row that can satisfy it is listed.
//
// A lookup is a list of groups of alternative terms: a row is a candidate
// when, for every group, the index lists it under at least one of the
// group's terms. The candidates always include every row that satisfies the
// condition, and usually others, so the condition is tested again on each
// candidate row. No groups at all means that the index cannot narrow the
// condition down: every row is a candidate (never none). A group without
// terms means that no row can satisfy the condition.
//
// column @> constant: one single-term group per term of the constant's GIN
// keys; under jsonb_ops the member-name terms (0x01) are left out, the pair
// and element terms being the selective ones. A constant that is a scalar or
// holds only empty containers has no terms.
//
// column ? key: the member-name or the element term of the key (a key
// matches a member of an object or a string element of an array);
// column ?| keys: one group of the keys' member-name terms; column ?& keys:
// one group per key. Only jsonb_ops indexes keys; jsonb_path_ops answers
// none of the three.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/json/gin_terms.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

using GinLookup = std::vector<std::vector<GinTerm>>;

// The terms of every group when each group has exactly one; none otherwise.
std::optional<std::vector<GinTerm>> single_term_groups(const GinLookup& lookup);

// The errors of `jsonb_gin_keys` for the constant (a NULL constant has no
// terms).
std::expected<GinLookup, SqlError> gin_containment_lookup(const Value& constant, std::uint8_t op_class,
                                                          const CancelFlag* cancel);

enum class GinKeyTest : std::uint8_t { HasKey, HasAnyKey, HasAllKeys };

// None when the operator class cannot answer; the keys argument as the key
// tests read it (one TEXT key for `?`; a TEXT key, a JSON array of strings
// or a SQL array for `?|` and `?&`), its errors passed through.
std::expected<std::optional<GinLookup>, SqlError> gin_key_lookup(GinKeyTest test, const Value& keys,
                                                                 std::uint8_t op_class, const CancelFlag* cancel);

}  // namespace roz::sql::json
