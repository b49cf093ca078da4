// The scalar-function dispatcher and the shared shape of a function body.
//
// A `Function` node names a built-in function in upper case. `eval_function`
// evaluates every argument first, left to right (so an argument's error wins
// over an unknown name or a wrong count), then finds the body by the name,
// compared byte for byte among the built-in names of the same length, and
// calls it. A body checks its own argument count, applies its NULL rule
// (unless it says otherwise, any NULL argument gives NULL, after the count
// check and before any kind check) and computes the result. Names the table
// does not hold go to the JSON and full-text layers, which refuse what they
// do not know with "scalar function: {}".
//
// The argument values sit in an inline buffer for the common counts, so a
// call with a scalar result allocates nothing of its own.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "sql/eval/eval_context.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/expr.h"
#include "sql/types/value.h"

namespace roz::sql {

// What a body sees besides the values: its name as called, the argument
// expressions (for collations), the row's resolver and the cancellation flag.
struct FunctionCall {
  std::string_view name;
  std::span<const Expr> exprs;
  const ColumnResolver& resolver;
  const json::CancelFlag* cancel;
};

using FunctionBody = std::expected<Value, SqlError> (*)(const FunctionCall& call, std::span<const Value> args);

std::expected<Value, SqlError> eval_function(std::string_view name, std::span<const Expr> args,
                                             const EvalFrame& frame);

// The body of a built-in name, or null.
FunctionBody find_function(std::string_view upper_name);

// Whether `eval_function` knows `upper_name`: a built-in body, or a
// date/time, text-search or JSON function.
bool is_scalar_function(std::string_view upper_name);

}  // namespace roz::sql
