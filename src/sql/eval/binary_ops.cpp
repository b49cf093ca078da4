#include "sql/eval/binary_ops.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql/datetime/datetime_arithmetic.h"
#include "sql/eval/json_fts_dispatch.h"
#include "sql/fts/text_search_functions.h"
#include "sql/json/json_operators.h"
#include "sql/types/coerce.h"
#include "sql/types/display.h"
#include "sql/types/ordering.h"
#include "sql/types/value_limit.h"

namespace roz::sql {

namespace {

std::string type_name(const Value& v) { return v.data_type().to_string(); }

std::string pair_names(const Value& l, const Value& r, std::string_view sep) {
  std::string out = type_name(l);
  out += sep;
  out += type_name(r);
  return out;
}

bool is_datetime(ValueKind k) {
  return k == ValueKind::Time || k == ValueKind::Date || k == ValueKind::Timestamp || k == ValueKind::Interval;
}

SqlError numeric_mismatch(const Value& l, const Value& r) {
  return SqlError::type_mismatch("numeric", pair_names(l, r, " and "));
}

// The shared arithmetic of +, -, *, / and %: two integers by the checked
// integer operation, any pair with a REAL in binary64.
template <class IntOp, class FloatOp>
std::expected<Value, SqlError> numeric_binary_op(const Value& l, const Value& r, IntOp int_op, FloatOp float_op) {
  const ValueKind lk = l.kind();
  const ValueKind rk = r.kind();
  if (lk == ValueKind::Integer && rk == ValueKind::Integer) {
    std::int64_t out = 0;
    if (!int_op(l.as_integer(), r.as_integer(), out)) return std::unexpected(SqlError::integer_overflow());
    return Value::integer(out);
  }
  auto as_double = [](const Value& v) {
    return v.kind() == ValueKind::Integer ? static_cast<double>(v.as_integer()) : v.as_real();
  };
  const bool l_num = lk == ValueKind::Integer || lk == ValueKind::Real;
  const bool r_num = rk == ValueKind::Integer || rk == ValueKind::Real;
  if (l_num && r_num) return Value::real(float_op(as_double(l), as_double(r)));
  return std::unexpected(numeric_mismatch(l, r));
}

bool zero_divisor(const Value& r) {
  if (r.kind() == ValueKind::Integer) return r.as_integer() == 0;
  if (r.kind() == ValueKind::Real) return r.as_real() == 0.0;
  return false;
}

std::expected<Value, SqlError> arithmetic(const Value& l, BinOp op, const Value& r) {
  switch (op) {
    case BinOp::Add:
      return numeric_binary_op(
          l, r, [](std::int64_t a, std::int64_t b, std::int64_t& o) { return !__builtin_add_overflow(a, b, &o); },
          [](double a, double b) { return a + b; });
    case BinOp::Sub:
      return numeric_binary_op(
          l, r, [](std::int64_t a, std::int64_t b, std::int64_t& o) { return !__builtin_sub_overflow(a, b, &o); },
          [](double a, double b) { return a - b; });
    case BinOp::Mul:
      return numeric_binary_op(
          l, r, [](std::int64_t a, std::int64_t b, std::int64_t& o) { return !__builtin_mul_overflow(a, b, &o); },
          [](double a, double b) { return a * b; });
    case BinOp::Div:
      if (zero_divisor(r)) return std::unexpected(SqlError::division_by_zero());
      return numeric_binary_op(
          l, r,
          [](std::int64_t a, std::int64_t b, std::int64_t& o) {
            if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return false;
            o = a / b;
            return true;
          },
          [](double a, double b) { return a / b; });
    case BinOp::Mod:
      if (zero_divisor(r)) return std::unexpected(SqlError::division_by_zero());
      return numeric_binary_op(
          l, r,
          [](std::int64_t a, std::int64_t b, std::int64_t& o) {
            if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return false;
            o = a % b;
            return true;
          },
          [](double a, double b) { return std::fmod(a, b); });
    default: return std::unexpected(numeric_mismatch(l, r));
  }
}

std::optional<DateTimeOperator> datetime_operator_of(BinOp op) {
  switch (op) {
    case BinOp::Add: return DateTimeOperator::Add;
    case BinOp::Sub: return DateTimeOperator::Sub;
    case BinOp::Mul: return DateTimeOperator::Mul;
    case BinOp::Div: return DateTimeOperator::Div;
    case BinOp::Eq: return DateTimeOperator::Eq;
    case BinOp::NotEq: return DateTimeOperator::NotEq;
    case BinOp::Lt: return DateTimeOperator::Lt;
    case BinOp::Gt: return DateTimeOperator::Gt;
    case BinOp::LtEq: return DateTimeOperator::LtEq;
    case BinOp::GtEq: return DateTimeOperator::GtEq;
    default: return std::nullopt;
  }
}

std::expected<Value, SqlError> concatenate(const Value& l, const Value& r, const CancelFlag* cancel) {
  const auto is_json = [](ValueKind k) { return k == ValueKind::Json || k == ValueKind::Jsonb; };
  if (is_json(l.kind()) || is_json(r.kind())) return eval_json_concat(l, r, cancel);
  if (l.kind() == ValueKind::TsVector && r.kind() == ValueKind::TsVector) return eval_tsvector_concat(l, r, cancel);
  if (l.kind() == ValueKind::TsQuery && r.kind() == ValueKind::TsQuery) return eval_tsquery_concat(l, r, cancel);
  if (l.kind() == ValueKind::Blob && r.kind() == ValueKind::Blob) {
    const auto left = l.as_bytes();
    const auto right = r.as_bytes();
    if (auto ok = check_value_size(left.size(), right.size()); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<std::uint8_t> joined;
    joined.reserve(left.size() + right.size());
    joined.insert(joined.end(), left.begin(), left.end());
    joined.insert(joined.end(), right.begin(), right.end());
    return Value::blob(joined);
  }
  // Two texts: refuse before copying either of them.
  if (l.kind() == ValueKind::Text && r.kind() == ValueKind::Text) {
    if (auto ok = check_value_size(l.as_text().size(), r.as_text().size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto left = value_to_text_cancellable(l, cancel);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = value_to_text_cancellable(r, cancel);
  if (!right) return std::unexpected(std::move(right.error()));
  if (auto ok = check_value_size(left->size(), right->size()); !ok) return std::unexpected(std::move(ok.error()));
  left->append(*right);
  return Value::text(*left);
}

std::optional<json::JsonOperator> json_operator_of(BinOp op) {
  using J = json::JsonOperator;
  switch (op) {
    case BinOp::JsonGet: return J::Get;
    case BinOp::JsonGetText: return J::GetText;
    case BinOp::JsonPath: return J::Path;
    case BinOp::JsonPathText: return J::PathText;
    case BinOp::JsonContains: return J::Contains;
    case BinOp::JsonContainedBy: return J::ContainedBy;
    case BinOp::JsonHasKey: return J::HasKey;
    case BinOp::JsonHasAnyKey: return J::HasAnyKey;
    case BinOp::JsonHasAllKeys: return J::HasAllKeys;
    case BinOp::JsonDeletePath: return J::DeletePath;
    default: return std::nullopt;
  }
}

std::expected<Value, SqlError> general_rules(const Value& l, BinOp op, const Value& r, const CancelFlag* cancel) {
  switch (op) {
    case BinOp::Sub:
      if (l.kind() == ValueKind::Json || l.kind() == ValueKind::Jsonb) return json::eval_json_delete(l, r, cancel);
      return arithmetic(l, op, r);
    case BinOp::Add:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::Mod: return arithmetic(l, op, r);
    case BinOp::Eq: return Value::boolean(l.eq(r));
    case BinOp::NotEq: return Value::boolean(!l.eq(r));
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::LtEq:
    case BinOp::GtEq: return Value::boolean(ordering_satisfies(op, compare_values(l, r)));
    case BinOp::Concat: return concatenate(l, r, cancel);
    case BinOp::VectorL2: return vector_distance(l, r, VectorMetric::L2);
    case BinOp::VectorInner: return vector_distance(l, r, VectorMetric::NegativeInner);
    case BinOp::VectorCosine: return vector_distance(l, r, VectorMetric::Cosine);
    case BinOp::JsonPathMatch:
      // @@ is the path match only for JSON or JSONB on the left and text on
      // the right; every other pair is a full-text match or a mismatch.
      if ((l.kind() != ValueKind::Json && l.kind() != ValueKind::Jsonb) || r.kind() != ValueKind::Text) {
        return fts::eval_text_search_match(l, r, cancel);
      }
      return eval_json_path_operator(op, l, r, cancel);
    case BinOp::JsonPathExists:
    case BinOp::JsonPathExistsTz:
    case BinOp::JsonPathMatchTz: return eval_json_path_operator(op, l, r, cancel);
    case BinOp::And:
    case BinOp::Or: break;
    default:
      if (auto json_op = json_operator_of(op)) return json::eval_json_operator(*json_op, l, r, cancel);
      break;
  }
  // AND and OR never get here: they are settled before the NULL rule.
  return std::unexpected(SqlError::unsupported(std::string("binary operator ") + std::string(enum_name(op))));
}

}  // namespace

std::expected<Truth, SqlError> truth_value(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return Truth::Unknown;
    case ValueKind::Integer: return value.as_integer() != 0 ? Truth::True : Truth::False;
    case ValueKind::Boolean: return value.as_boolean() ? Truth::True : Truth::False;
    default: return std::unexpected(SqlError::type_mismatch("BOOLEAN", type_name(value)));
  }
}

Value truth_to_value(Truth truth) {
  return truth == Truth::Unknown ? Value::null() : Value::boolean(truth == Truth::True);
}

std::expected<Value, SqlError> eval_binary_op(const Value& left, BinOp op, const Value& right,
                                              const CancelFlag* cancel) {
  // The commonest case first: two integers under a comparison, which the
  // general rules would reach after every other test.
  if (left.kind() == ValueKind::Integer && right.kind() == ValueKind::Integer && is_comparison_op(op)) {
    return Value::boolean(ordering_satisfies(op, left.as_integer() <=> right.as_integer()));
  }
  if (op == BinOp::And || op == BinOp::Or) {
    auto l = truth_value(left);
    if (!l) return std::unexpected(std::move(l.error()));
    auto r = truth_value(right);
    if (!r) return std::unexpected(std::move(r.error()));
    if (op == BinOp::And) {
      if (*l == Truth::False || *r == Truth::False) return Value::boolean(false);
      if (*l == Truth::True && *r == Truth::True) return Value::boolean(true);
      return Value::null();
    }
    if (*l == Truth::True || *r == Truth::True) return Value::boolean(true);
    if (*l == Truth::False && *r == Truth::False) return Value::boolean(false);
    return Value::null();
  }
  if (left.is_null() || right.is_null()) return Value::null();
  if (is_datetime(left.kind()) || is_datetime(right.kind())) {
    // The date/time arithmetic, refusals and comparisons; every other pair
    // and operator continues with the general rules.
    if (auto dt_op = datetime_operator_of(op)) {
      if (auto result = eval_datetime_operator(left, *dt_op, right)) return std::move(*result);
    }
  }
  if (left.kind() == ValueKind::Array && right.kind() == ValueKind::Array && is_comparison_op(op)) {
    return Value::boolean(ordering_satisfies(op, compare_values_semantic(left, right)));
  }
  return general_rules(left, op, right, cancel);
}

std::optional<double> vector_distance_of(std::span<const float> x, std::span<const float> y, VectorMetric metric) {
  switch (metric) {
    case VectorMetric::L2: {
      double sum = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    case VectorMetric::NegativeInner: {
      double dot = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) dot += static_cast<double>(x[i]) * static_cast<double>(y[i]);
      return -dot;
    }
    case VectorMetric::Cosine: {
      double dot = 0.0;
      double xx = 0.0;
      double yy = 0.0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double p = x[i];
        const double q = y[i];
        dot += p * q;
        xx += p * p;
        yy += q * q;
      }
      const double n = std::sqrt(xx) * std::sqrt(yy);
      if (n == 0.0) return std::nullopt;
      return 1.0 - dot / n;
    }
  }
  return std::nullopt;
}

std::expected<Value, SqlError> vector_distance(const Value& a, const Value& b, VectorMetric metric) {
  if (a.is_null() || b.is_null()) return Value::null();
  if (a.kind() != ValueKind::Vector || b.kind() != ValueKind::Vector) {
    return std::unexpected(SqlError::type_mismatch("VECTOR", pair_names(a, b, " vs ")));
  }
  const auto x = a.as_vector();
  const auto y = b.as_vector();
  if (x.size() != y.size()) {
    return std::unexpected(SqlError::invalid_value("vector dimension mismatch: " + std::to_string(x.size()) +
                                                   " vs " + std::to_string(y.size())));
  }
  const auto distance = vector_distance_of(x, y, metric);
  return distance ? Value::real(*distance) : Value::null();
}

std::expected<Value, SqlError> eval_comparison_collated(const Value& left, BinOp op, const Value& right,
                                                        std::optional<Collation> collation,
                                                        const CancelFlag* cancel) {
  if (collation && left.kind() == ValueKind::Text && right.kind() == ValueKind::Text && is_comparison_op(op)) {
    return Value::boolean(ordering_satisfies(op, compare_text_collated(*collation, left.as_text(), right.as_text())));
  }
  return eval_binary_op(left, op, right, cancel);
}

std::expected<bool, SqlError> sql_equals(const Value& left, const Value& right, std::optional<Collation> collation) {
  if (collation && left.kind() == ValueKind::Text && right.kind() == ValueKind::Text) {
    return compare_text_collated(*collation, left.as_text(), right.as_text()) == 0;
  }
  if (left.is_null() || right.is_null()) return false;
  // Without a date/time kind or two arrays, = is the value equality itself.
  if (!is_datetime(left.kind()) && !is_datetime(right.kind()) &&
      !(left.kind() == ValueKind::Array && right.kind() == ValueKind::Array)) {
    return left.eq(right);
  }
  auto eq = eval_binary_op(left, BinOp::Eq, right, nullptr);
  if (!eq) return std::unexpected(std::move(eq.error()));
  return eq->kind() == ValueKind::Boolean && eq->as_boolean();
}

}  // namespace roz::sql
