// The binary operators on two evaluated operands.
//
// `eval_binary_op` gives each of the 31 operators its meaning for each pair
// of operand kinds, deciding in a fixed order: AND and OR with three-valued
// logic (both truth values are taken, so a bad right operand is reported even
// when the left one settles the result); then NULL in, NULL out for every
// other operator; then the date/time kinds (arithmetic, the refused REAL and
// INTEGER pairs, and comparisons that read the other operand as the
// date/time operand's type); then two arrays (compared element by element);
// then the general rules: checked integer arithmetic, float arithmetic when
// a REAL takes part, equality by `Value::eq`, order by the structural order,
// concatenation of text forms, the JSON family and the vector distances.
// Comparing values of different kinds never fails; the kinds' order decides.
//
// `eval_comparison_collated` and `sql_equals` put a collation in front of it:
// two TEXT values under NOCASE or RTRIM are compared by the collated text
// order; everything else falls through to `eval_binary_op`.
//
// Pure functions of their operands: the operands are borrowed and never
// changed; only the JSON operators and the text forms of large values read
// the cancellation flag.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/expr.h"
#include "sql/types/collation.h"
#include "sql/types/value.h"

namespace roz::sql {

using json::CancelFlag;

enum class Truth : std::uint8_t { False, True, Unknown };

// NULL is unknown, an INTEGER is true when not 0, a BOOLEAN itself; every
// other kind is a TypeMismatch expecting BOOLEAN.
std::expected<Truth, SqlError> truth_value(const Value& value);
Value truth_to_value(Truth truth);

// Whether an ordering satisfies one of the six comparisons; false for any
// other operator.
constexpr bool ordering_satisfies(BinOp op, std::strong_ordering ordering) {
  switch (op) {
    case BinOp::Eq: return ordering == 0;
    case BinOp::NotEq: return ordering != 0;
    case BinOp::Lt: return ordering < 0;
    case BinOp::Gt: return ordering > 0;
    case BinOp::LtEq: return ordering <= 0;
    case BinOp::GtEq: return ordering >= 0;
    default: return false;
  }
}

constexpr bool is_comparison_op(BinOp op) { return op >= BinOp::Eq && op <= BinOp::GtEq; }

std::expected<Value, SqlError> eval_binary_op(const Value& left, BinOp op, const Value& right,
                                              const CancelFlag* cancel);

enum class VectorMetric : std::uint8_t { L2 = 0, NegativeInner = 1, Cosine = 2 };

// <->, <#>, <=>: sums in binary64 in index order; NULL for a NULL operand and
// for the cosine distance of a zero-length vector.
std::expected<Value, SqlError> vector_distance(const Value& a, const Value& b, VectorMetric metric);
// The same over two vectors of one length; none for a cosine without
// direction.
std::optional<double> vector_distance_of(std::span<const float> a, std::span<const float> b, VectorMetric metric);

std::expected<Value, SqlError> eval_comparison_collated(const Value& left, BinOp op, const Value& right,
                                                        std::optional<Collation> collation,
                                                        const CancelFlag* cancel);

// Equality for joins, IN lists and sets, IS DISTINCT FROM and the operand
// form of CASE: a NULL result counts as not equal.
std::expected<bool, SqlError> sql_equals(const Value& left, const Value& right, std::optional<Collation> collation);

}  // namespace roz::sql
