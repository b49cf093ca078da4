// The string functions: LENGTH, LOWER, UPPER, TRIM, LTRIM, RTRIM, SUBSTR,
// SUBSTRING, INSTR, REPLACE, CONCAT, HEX and TYPEOF.
//
// A value that is not TEXT is first turned into its text form (the form
// CAST(... AS TEXT) gives), except where a function says otherwise: BLOBs
// are measured and cut by bytes, tsvectors measured by lexemes. Positions and
// lengths of text count Unicode characters, from 1. Case mapping touches
// ASCII letters only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sql/eval/scalar_functions.h"

namespace roz::sql {

struct SubstrWindow {
  std::uint64_t skip = 0;
  std::uint64_t take = 0;
};

// The SUBSTR range over `units` characters (or bytes): 1-based `start`, 0
// before the first unit, negative from the end; a negative `length` counts
// backwards from the start; everything clamped to the value.
SubstrWindow substr_window(std::uint64_t units, std::int64_t start, std::optional<std::int64_t> length);

std::expected<Value, SqlError> fn_length(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_lower(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_upper(const FunctionCall& call, std::span<const Value> args);
// TRIM, LTRIM and RTRIM, told apart by the called name.
std::expected<Value, SqlError> fn_trim(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_substr(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_instr(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_replace(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_concat(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_hex(const FunctionCall& call, std::span<const Value> args);
std::expected<Value, SqlError> fn_typeof(const FunctionCall& call, std::span<const Value> args);

}  // namespace roz::sql
