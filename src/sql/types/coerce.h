// Coercion: turning a value into a value of a required type.
//
// `cast_from_text` is the one conversion every typed place shares (CAST to
// the date/time, JSON and full-text types, operator operands, join keys,
// column values). It never fails loudly: it gives the converted value or
// nothing, and each caller decides what nothing means. Beside it sit the
// smaller readers the casts share (JSON and JSONB from text, the vector
// literal, the float fallback of CAST to INTEGER), the "cannot cast" errors,
// and the coercion of values written into a typed column.
//
// Column coercion differs from CAST in one respect: a REAL that has no
// INTEGER counterpart (NaN, an infinity, a value at or beyond ±2^63) is
// refused instead of being saturated, so that INSERT, UPDATE, defaults and
// generated columns never store a number the row did not hold. In-range
// reals are truncated toward zero, as CAST does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/data_type.h"
#include "sql/types/value.h"

namespace roz::sql {

// The value converted to the target, or nothing. NULL and the target NULL
// give NULL; a value of the target type (vectors: of that dimension) passes.
std::optional<Value> cast_from_text(Value value, DataType target);

// Validation only: on success the caller keeps the text as the Json value.
std::expected<void, SqlError> text_to_json(std::string_view text);
std::expected<Value, SqlError> text_to_jsonb(std::string_view text);

// '[1, 2.5, 3]' (brackets optional) with exactly `dimension` elements, each
// a finite float (`kNonFiniteVectorLiteral` for NaN, inf or 1e39).
std::expected<Value, SqlError> parse_vector_literal(std::string_view text, std::size_t dimension);

// Text read as a binary64 number and truncated toward zero with saturation
// (NaN gives 0); nothing when the text is not a number.
std::optional<std::int64_t> parse_integer_via_float(std::string_view text);

// "cannot cast {source} to {TARGET}" for the targets TIME, DATE, TIMESTAMP,
// INTERVAL, JSON, JSONB, TSVECTOR, TSQUERY and ARRAY.
SqlError cast_failure_error(DataType source, DataType target);
// The same for a value, followed by ": " and the reader's reason when a
// text does not read as a TIME, DATE, TIMESTAMP or INTERVAL ("cannot cast
// TEXT to DATE: 2024-02-30: input is out of range").
SqlError cast_failure_error(const Value& value, DataType target);
// That reason: the reader's message for a text refused by the reader of
// `target`'s date-time kind; none otherwise.
std::optional<std::string> text_reading_failure(const Value& value, DataType target);

// A decimal binary64 number with optional sign, fraction and exponent, or
// inf, infinity, nan in any letter case; out-of-range magnitudes become an
// infinity or a zero. The text is taken as it is (no trimming).
std::optional<double> parse_sql_double(std::string_view text);
std::optional<float> parse_sql_float(std::string_view text);

// Truncation toward zero, NaN as 0, the nearest bound beyond ±2^63.
std::int64_t saturating_real_to_integer(double value);

// The value of a column of type `target`. Without `strict` the general
// coercion decides (with the REAL to INTEGER refusal above); with it only the
// lossless conversions of `coerce_strict` are made. A value that does not
// convert is a TypeMismatch naming the column type and the value's type,
// with the reader's reason after a text (see `cast_failure_error`). A
// vector must also keep the stored vector rule (vector_rule.h).
std::expected<Value, SqlError> coerce_to_column_type(Value value, DataType target, bool strict);

// The lossless conversions alone, or nothing.
std::optional<Value> coerce_strict(Value value, DataType target);

}  // namespace roz::sql
