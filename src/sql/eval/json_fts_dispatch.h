// Where the evaluator hands over to the JSON path and full-text layers.
//
// The operators and functions below belong to the SQL/JSON path language and
// to full-text search: `||` with a JSON or JSONB operand, the match operator
// `@@` (a path predicate or a full-text match), `@?` and the zoned forms,
// tsvector concatenation, `||` of two tsqueries, and the JSON and full-text scalar functions. The
// evaluator decides when to call them; what they compute lives with those
// layers. Until a layer provides its routine, the call is refused with
// `Unsupported` naming the operator or function.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/expr.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<Value, SqlError> eval_json_concat(const Value& left, const Value& right, const json::CancelFlag* cancel);

// @?, @@, @?_tz and @@_tz.
std::expected<Value, SqlError> eval_json_path_operator(BinOp op, const Value& left, const Value& right,
                                                       const json::CancelFlag* cancel);

std::expected<Value, SqlError> eval_tsvector_concat(const Value& left, const Value& right,
                                                    const json::CancelFlag* cancel);

// `||` of two tsqueries: their Or.
std::expected<Value, SqlError> eval_tsquery_concat(const Value& left, const Value& right,
                                                   const json::CancelFlag* cancel);

// The number of lexemes of a tsvector, every entry read so that damage is
// reported.
std::expected<Value, SqlError> tsvector_lexeme_count(std::span<const std::uint8_t> bytes,
                                                     const json::CancelFlag* cancel);

// A JSON or full-text scalar function by its upper-case name, after its
// arguments were evaluated; the routine checks its own argument count.
std::expected<Value, SqlError> eval_json_or_fts_function(std::string_view name, std::span<const Value> args,
                                                         const json::CancelFlag* cancel);

}  // namespace roz::sql
