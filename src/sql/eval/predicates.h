// IN lists, IN sets, BETWEEN and the unary operators, with SQL's three-valued
// logic and the collation-aware equality of joins and IN.
//
// An empty IN list or set (without NULL) decides FALSE (TRUE for NOT IN)
// whatever the tested value, NULL included; otherwise a NULL tested value
// gives NULL, a match decides, and no match is NULL when a NULL member was
// seen. List members are evaluated one at a time, and those after a match
// are never evaluated. A set is probed by hash unless the probe's kind may
// equal a member of another kind after conversion, or a collation applies to
// a TEXT probe; then every member is compared. BETWEEN always computes both
// comparisons before combining them.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "sql/eval/eval_context.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/expr.h"
#include "sql/types/collation.h"
#include "sql/types/value.h"

namespace roz::sql {

// Whether an untyped string constant beside an operand of this kind (of a
// comparison, IN, BETWEEN, IS DISTINCT FROM, a simple CASE, a quantified
// comparison over ARRAY[...], @>, <@, GREATEST and LEAST, or a key or index
// column the planner matches it with) is read as that kind: INTEGER, REAL,
// BOOLEAN, JSON and JSONB. Written into a column it takes the column's type
// for `takes_untyped_text` only, so a BOOLEAN column refuses text.
constexpr bool reads_untyped_text(ValueKind kind) noexcept {
  return takes_untyped_text(kind) || kind == ValueKind::Boolean;
}

// The operators whose untyped string operand takes the type of the other:
// the comparisons, @> and <@.
constexpr bool types_untyped_operands(BinOp op) {
  return (op >= BinOp::Eq && op <= BinOp::GtEq) || op == BinOp::JsonContains || op == BinOp::JsonContainedBy;
}

// Two operands of a comparison (or of BETWEEN, IN, IS DISTINCT FROM, a
// simple CASE arm, a quantified comparison over ARRAY[...], @>, <@) with the
// expressions they came from: an untyped string constant beside an INTEGER,
// REAL, BOOLEAN, JSON or JSONB value is read as that type in place. Text
// that does not read is the cast's error.
std::expected<void, SqlError> type_untyped_operands(Value& a, const Expr& a_expr, Value& b, const Expr& b_expr);

std::expected<Value, SqlError> eval_in_list(const Expr& left, const Value& x, std::span<const Expr> items,
                                            bool negated, const EvalFrame& frame);

std::expected<Value, SqlError> eval_in_set(const Value& x, const ValueSet& set, ConversionFamilies families,
                                           bool has_null, bool negated, std::optional<Collation> collation);

std::expected<Value, SqlError> eval_between(const Value& x, const Value& low, const Value& high, bool negated,
                                            std::optional<Collation> low_collation,
                                            std::optional<Collation> high_collation, const json::CancelFlag* cancel);

// NOT and unary minus.
std::expected<Value, SqlError> eval_unary_op(const Value& value, UnOp op);

}  // namespace roz::sql
