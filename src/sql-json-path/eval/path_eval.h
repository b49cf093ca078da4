// Evaluating a parsed path against a JSON value.
//
// `evaluate_path` is the entry point: it builds the context (variables,
// session zone, current date, mode, the first-only and time-zone-usage
// flags) and evaluates the root, giving the ordered result items or the
// first error. A predicate root gives one item: true, false, or null for
// unknown. Result items are JSON only (datetimes become their canonical
// text) and may borrow from the target and the variables, which the caller
// keeps alive while it reads them. The evaluation never changes its inputs,
// keeps nothing between calls, and its recursion follows the tree, whose
// depth the parser bounds. With a cancel flag every step over items polls
// it, and a tripped flag ends the evaluation with error 43.
//
// The functions below the entry point are the evaluator's own parts, which
// the predicates and the item methods use too.
#pragma once

#include <cstdint>
#include <expected>

#include "sql-json-path/eval/json_item.h"
#include "sql-json-path/eval/path_error.h"
#include "sql-json-path/parser/path_parser.h"

namespace roz::jsonpath {

struct EvalOptions {
  const JsonValue* vars = nullptr;  // a JSON object (the caller refuses others with error 9), or none
  bool first_only = false;          // only the first item is wanted (exists, first-item queries)
  bool use_tz = false;              // conversions that need the session zone are allowed
  const sql::json::CancelFlag* cancel = nullptr;  // the statement's, or none
  bool absent_variables_null = false;             // a variable not defined reads as JSON null
};

std::expected<Sequence, Error> evaluate_path(const JsonPath& path, const JsonValue& target,
                                             const EvalOptions& options = {});

// A result item as a JSON value of its own.
JsonValue result_value(const JsonItem& item);

std::expected<Sequence, Error> eval_path_expr(const PathEvalContext& ctx, const Expr& expr);
// In lax mode each array item of the sequence stands for its elements (one
// level); strict mode keeps the sequence as it is.
Sequence unwrap_lax_arrays(const PathEvalContext& ctx, Sequence items);
std::expected<JsonItem, Error> eval_path_primary(const PathEvalContext& ctx, const Literal& literal);
std::expected<Sequence, Error> eval_path_step(const PathEvalContext& ctx, const AccessorOp& op);
// One item or step of work: error 43 once the evaluation's flag is tripped.
std::expected<void, Error> poll_cancel(const PathEvalContext& ctx);
std::expected<std::int64_t, Error> eval_subscript_index(std::uint64_t view_len, const PathEvalContext& ctx,
                                                        const Expr& expr);

}  // namespace roz::jsonpath
