// `||` when either operand is JSON or JSONB: both operands are read as
// documents and joined.
//
// Two arrays are joined element by element; an array and a non-array append
// or prepend the other as one element; two objects merge, the right one's
// members replacing those of the same key; any other pair becomes a
// two-element array. The result is JSONB when either operand is JSONB, else
// JSON. Neither operand is NULL here (the evaluator's NULL rule came first).
#pragma once

#include <expected>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

std::expected<Value, SqlError> json_concat(const Value& left, const Value& right, const CancelFlag* token);

}  // namespace roz::sql::json
