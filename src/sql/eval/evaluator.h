// The expression evaluator: one bound expression tree and one row in, one
// value or one error out.
//
// `evaluate` is the single entry every executor uses. When its context
// carries a session zone it installs, for the length of that evaluation, the
// zone and the JSON session scope (the zone with the local date of the
// statement clock in it) in the per-thread cells, and names the context in
// the current-evaluation cell so that nested evaluations under the same
// context do not install it again; every way out restores all three cells.
// `eval_expr` evaluates one node; its children go through the same check.
//
// Evaluation order is fixed: children left to right, both operands of every
// binary operator (AND and OR included: there is no short circuit), the
// first error returned at once. Only COALESCE, CASE and IN lists stop early,
// at the first argument, arm or member that decides. Subqueries, COUNT(*)
// and window calls must have been replaced by their results before a tree
// reaches the evaluator; they are refused if they still appear.
//
// Evaluation of a node costs no allocation beyond its result's own payload:
// function arguments sit in a small inline buffer, collations are inferred
// only when two TEXT values are actually compared, and left-deep operator
// chains (a + b + c ..., x AND y AND z ...) are walked without recursion.
// Nesting of other kinds is limited to `kMaxEvalDepth` levels, beyond which
// evaluation fails instead of exhausting the thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/stmt/expr.h"

namespace roz::sql {

// Above the parser's nesting limit (parser.h), which a statement's own
// expressions stay within: the deepest of them evaluates.
inline constexpr std::size_t kMaxEvalDepth = 1100;

std::expected<Value, SqlError> eval_expr(const Expr& expr, const EvalFrame& frame);

namespace detail {
std::expected<Value, SqlError> evaluate_with_zone(const Expr& expr, const EvalFrame& frame);
}  // namespace detail

inline std::expected<Value, SqlError> evaluate(const Expr& expr, const EvalFrame& frame) {
  if (frame.context.session_zone == nullptr) return eval_expr(expr, frame);
  return detail::evaluate_with_zone(expr, frame);
}

std::expected<Value, SqlError> eval_case(const Expr::Case& node, const EvalFrame& frame);

// An output column of a projection: a position of the input row, copied, or
// an expression evaluated over it.
using ProjectionItem = std::variant<std::uint16_t, Expr>;

// Evaluates each item over `row` under a context holding only the resolver,
// the row and the flag; the first error ends the projection.
std::expected<std::vector<Value>, SqlError> project_row_values(std::span<const ProjectionItem> items,
                                                               std::span<const Value> row,
                                                               const ColumnResolver& resolver,
                                                               const json::CancelFlag* cancel);

// The evaluation context of the session scope installed on this thread, if
// any.
const EvalContext* current_eval_context();

}  // namespace roz::sql
