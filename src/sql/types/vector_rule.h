// The values a VECTOR may hold, wherever one is written.
//
// A stored VECTOR(N) holds N components, each finite and no larger in
// magnitude than the ANN index's bound for N dimensions, sqrt(FLT_MAX /
// (8 N)): within it every squared distance and dot product the index ranks
// by stays finite in single precision, so any stored vector can be indexed
// and ranks as the distance shown for it. Every write of a VECTOR column
// (the coercion of a written value to the column's type) checks it; a
// vector literal already refuses a component that does not read as a
// finite float, as a vector parameter does.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "sql/types/sql_error.h"

namespace roz::sql {

inline constexpr std::string_view kNonFiniteVectorLiteral = "vector literal contains non-finite values (NaN or inf)";

// InvalidValue with the index's own text ("vector value at flat index {}
// must be finite with absolute magnitude at most {} for dimension {}, got
// {}") for the first component outside the rule; `components` has the
// column's dimension.
std::expected<void, SqlError> check_stored_vector(std::span<const float> components);

// Whether a query vector lies within the rule: the ANN index can search
// only for one that does.
bool within_vector_rule(std::span<const float> components);

}  // namespace roz::sql
