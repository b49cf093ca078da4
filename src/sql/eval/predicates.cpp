#include "sql/eval/predicates.h"

#include <limits>

#include "sql/datetime/datetime_arithmetic.h"
#include "sql/eval/binary_ops.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/types/cast.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

Value decided(bool matched, bool negated) { return Value::boolean(matched != negated); }

// One bound of BETWEEN: x >= low or x <= high, three-valued.
std::expected<Truth, SqlError> bound_holds(const Value& x, BinOp op, const Value& bound,
                                           std::optional<Collation> collation, const json::CancelFlag* cancel) {
  if (collation && x.kind() == ValueKind::Text && bound.kind() == ValueKind::Text) {
    return ordering_satisfies(op, compare_text_collated(*collation, x.as_text(), bound.as_text())) ? Truth::True
                                                                                                   : Truth::False;
  }
  auto r = eval_binary_op(x, op, bound, cancel);
  if (!r) return std::unexpected(std::move(r.error()));
  return truth_value(*r);
}

std::expected<void, SqlError> read_untyped(Value& text, DataType target) {
  auto typed = cast_untyped_text(text, target);
  if (!typed) return std::unexpected(std::move(typed.error()));
  text = std::move(*typed);
  return {};
}

}  // namespace

std::expected<void, SqlError> type_untyped_operands(Value& a, const Expr& a_expr, Value& b, const Expr& b_expr) {
  if (a.kind() == ValueKind::Text && reads_untyped_text(b.kind()) && untyped_text_literal(a_expr)) {
    return read_untyped(a, b.kind());
  }
  if (b.kind() == ValueKind::Text && reads_untyped_text(a.kind()) && untyped_text_literal(b_expr)) {
    return read_untyped(b, a.kind());
  }
  return {};
}

std::expected<Value, SqlError> eval_in_list(const Expr& left, const Value& x, std::span<const Expr> items,
                                            bool negated, const EvalFrame& frame) {
  if (items.empty()) return decided(false, negated);
  if (x.is_null()) return Value::null();
  bool saw_null = false;
  // An integer against a list of integer (or NULL) literals needs neither
  // evaluation, conversion nor collation: long id lists are probed once a
  // row, so they are compared directly. Any other item sends the whole list
  // down the general path (literals evaluate without side effects).
  if (x.kind() == ValueKind::Integer) {
    const std::int64_t probe = x.as_integer();
    std::size_t direct = 0;
    for (; direct < items.size(); ++direct) {
      const Expr::Literal* literal = items[direct].get_if<Expr::Literal>();
      if (literal == nullptr) break;
      if (literal->value.kind() == ValueKind::Integer) {
        if (literal->value.as_integer() == probe) return decided(true, negated);
      } else if (literal->value.is_null()) {
        saw_null = true;
      } else {
        break;
      }
    }
    if (direct == items.size()) return saw_null ? Value::null() : decided(false, negated);
    saw_null = false;
  }
  for (const Expr& item : items) {
    auto v = evaluate(item, frame);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) {
      saw_null = true;
      continue;
    }
    // Kinds that differ may be an untyped constant beside a typed value.
    const Value* probe = &x;
    Value typed_probe;
    if (x.kind() != v->kind()) {
      typed_probe = x;
      if (auto typed = type_untyped_operands(typed_probe, left, *v, item); !typed) {
        return std::unexpected(std::move(typed.error()));
      }
      probe = &typed_probe;
    }
    std::optional<Collation> collation;
    if (probe->kind() == ValueKind::Text && v->kind() == ValueKind::Text) {
      collation = comparison_collation(left, item, *frame.context.resolver);
    }
    auto eq = sql_equals(*probe, *v, collation);
    if (!eq) return std::unexpected(std::move(eq.error()));
    if (*eq) return decided(true, negated);
  }
  if (saw_null) return Value::null();
  return decided(false, negated);
}

std::expected<Value, SqlError> eval_in_set(const Value& x, const ValueSet& set, ConversionFamilies families,
                                           bool has_null, bool negated, std::optional<Collation> collation) {
  if (set.empty() && !has_null) return decided(false, negated);
  if (x.is_null()) return Value::null();
  const bool linear = (collation && x.kind() == ValueKind::Text) ||
                      in_set_probe_needs_conversion(x, families, Collation::Binary);
  bool matched = false;
  if (linear) {
    for (const Value& member : set) {
      auto eq = sql_equals(x, member, collation);
      if (!eq) return std::unexpected(std::move(eq.error()));
      if (*eq) {
        matched = true;
        break;
      }
    }
  } else {
    matched = set.contains(x);
  }
  if (matched) return decided(true, negated);
  if (has_null) return Value::null();
  return decided(false, negated);
}

std::expected<Value, SqlError> eval_between(const Value& x, const Value& low, const Value& high, bool negated,
                                            std::optional<Collation> low_collation,
                                            std::optional<Collation> high_collation,
                                            const json::CancelFlag* cancel) {
  auto ge = bound_holds(x, BinOp::GtEq, low, low_collation, cancel);
  if (!ge) return std::unexpected(std::move(ge.error()));
  auto le = bound_holds(x, BinOp::LtEq, high, high_collation, cancel);
  if (!le) return std::unexpected(std::move(le.error()));
  if (*ge == Truth::False || *le == Truth::False) return decided(false, negated);
  if (*ge == Truth::True && *le == Truth::True) return decided(true, negated);
  return Value::null();
}

std::expected<Value, SqlError> eval_unary_op(const Value& value, UnOp op) {
  const ValueKind k = value.kind();
  if (k == ValueKind::Null) return Value::null();
  if (op == UnOp::Not) {
    if (k == ValueKind::Integer) return Value::boolean(value.as_integer() == 0);
    if (k == ValueKind::Boolean) return Value::boolean(!value.as_boolean());
    return std::unexpected(SqlError::type_mismatch("BOOLEAN", value.data_type().to_string()));
  }
  switch (k) {
    case ValueKind::Integer:
      if (value.as_integer() == std::numeric_limits<std::int64_t>::min()) {
        return std::unexpected(SqlError::integer_overflow());
      }
      return Value::integer(-value.as_integer());
    case ValueKind::Real: return Value::real(-value.as_real());
    case ValueKind::Interval: {
      auto negated = interval_negate(value.as_interval());
      if (!negated) return std::unexpected(std::move(negated.error()));
      return Value::interval(*negated);
    }
    default: return std::unexpected(SqlError::type_mismatch("numeric or INTERVAL", value.data_type().to_string()));
  }
}

}  // namespace roz::sql
