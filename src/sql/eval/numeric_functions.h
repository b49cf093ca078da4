// The numeric functions: ABS, CEIL, CEILING, FLOOR, ROUND, SIGN, SQRT and
// RANDOM.
//
// INTEGER and REAL are the numeric kinds; any other non-NULL argument is a
// TypeMismatch expecting "numeric". CEIL and FLOOR of a REAL saturate into
// the 64-bit range (NaN gives 0). ROUND works in binary64 and rounds halves
// away from zero by adding the largest double below one half, which avoids
// the error of adding 0.5 to values just below a half. RANDOM draws from a
// per-thread SplitMix64 generator seeded on the thread's first call from the
// clock and the thread's identity; its sequence is not reproducible and is
// stored nowhere.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sql/eval/scalar_functions.h"

namespace roz::sql {

// x rounded to `digits` decimal places (negative: to tens, hundreds, ...).
double round_real(double x, std::int64_t digits);

// One SplitMix64 step: advances `state` and returns the output word.
std::uint64_t splitmix64_next(std::uint64_t& state);
// The output read as signed, with the one value that has no positive
// counterpart (-2^63) replaced by 2^63 - 1.
std::int64_t signed_random(std::uint64_t bits);
// SipHash-1-3 under an all-zero key.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes);
// The next value of this thread's generator.
std::int64_t next_random();

std::expected<Value, SqlError> fn_abs(const FunctionCall& call, std::span<const Value> args);
// CEIL, CEILING and FLOOR, told apart by the called name.
std::expected<Value, SqlError> fn_ceil_floor(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_round(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_sign(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_sqrt(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_random(const FunctionCall& call, std::span<const Value> args);

}  // namespace roz::sql
