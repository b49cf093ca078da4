#include "sql/executor/grouping/aggregate.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "sql/datetime/datetime_arithmetic.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/row_key_set.h"
#include "sql/json/json_convert.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ascii_text.h"
#include "sql/types/display.h"
#include "sql/types/ordering.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

namespace {

std::expected<Value, SqlError> eval_over_row(const Expr& expr, const Row& row, const ColumnResolver& resolver,
                                             const json::CancelFlag* token, const SlotSource* hook) {
  const EvalContext context = row_context(resolver, row, token);
  return evaluate(expr, EvalFrame(context, hook));
}

// The JSON layer's own poll checks turn into the engine's cancellation error.
std::expected<void, SqlError> check_every_256th_element(const json::CancelFlag* token, std::size_t index) {
  if (((index + 1) & 0xFF) != 0) return {};
  return check_cancel(token);
}

SqlError not_numeric(const Value& v) { return SqlError::type_mismatch("numeric", v.data_type().to_string()); }
SqlError not_interval(const Value& v) { return SqlError::type_mismatch("INTERVAL", v.data_type().to_string()); }

std::expected<Value, SqlError> integer_sum(__int128 sum) {
  if (sum < std::numeric_limits<std::int64_t>::min() || sum > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(SqlError::integer_overflow());
  }
  return Value::integer(static_cast<std::int64_t>(sum));
}

std::expected<Value, SqlError> number_sum(std::span<const Value> values, const json::CancelFlag* token) {
  __int128 integers = 0;
  double reals = 0.0;
  bool any = false;
  bool any_real = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const Value& v = values[i];
    switch (v.kind()) {
      case ValueKind::Null: continue;
      case ValueKind::Integer: integers += v.as_integer(); break;
      case ValueKind::Real:
        reals += v.as_real();
        any_real = true;
        break;
      default: return std::unexpected(not_numeric(v));
    }
    any = true;
  }
  if (!any) return Value();
  if (any_real) return Value::real(reals + static_cast<double>(integers));
  return integer_sum(integers);
}

std::expected<Value, SqlError> number_average(std::span<const Value> values, const json::CancelFlag* token) {
  double sum = 0.0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const Value& v = values[i];
    switch (v.kind()) {
      case ValueKind::Null: continue;
      case ValueKind::Integer: sum += static_cast<double>(v.as_integer()); break;
      case ValueKind::Real: sum += v.as_real(); break;
      default: return std::unexpected(not_numeric(v));
    }
    ++count;
  }
  if (count == 0) return Value();
  return Value::real(sum / static_cast<double>(count));
}

std::expected<Value, SqlError> interval_sum(std::span<const Value> values, const json::CancelFlag* token) {
  Interval sum;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const Value& v = values[i];
    if (v.is_null()) continue;
    if (v.kind() != ValueKind::Interval) return std::unexpected(not_interval(v));
    ROZ_EX_TRY(next, interval_checked_add(sum, v.as_interval()));
    sum = next;
  }
  return Value::interval(sum);
}

std::expected<Value, SqlError> interval_average(std::span<const Value> values, const json::CancelFlag* token) {
  std::int64_t months = 0;
  std::int64_t days = 0;
  __int128 micros = 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const Value& v = values[i];
    if (v.is_null()) continue;
    if (v.kind() != ValueKind::Interval) return std::unexpected(not_interval(v));
    const Interval x = v.as_interval();
    months += x.months;
    days += x.days;
    micros += x.micros;
    ++count;
  }
  ROZ_EX_TRY(average, interval_scale(static_cast<double>(months), static_cast<double>(days),
                                     static_cast<double>(micros), static_cast<double>(count), true));
  return Value::interval(average);
}

// SUM and AVG: the first non-NULL value chooses between numbers and intervals.
std::expected<Value, SqlError> sum_or_average(std::span<const Value> values, bool average,
                                              const json::CancelFlag* token) {
  bool intervals = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    if (!values[i].is_null()) {
      intervals = values[i].kind() == ValueKind::Interval;
      break;
    }
  }
  if (intervals) return average ? interval_average(values, token) : interval_sum(values, token);
  return average ? number_average(values, token) : number_sum(values, token);
}

std::expected<Value, SqlError> min_or_max(std::span<const Value> values, bool minimum, Collation collation,
                                          const json::CancelFlag* token) {
  const Value* best = nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const Value& v = values[i];
    if (v.is_null()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    const std::weak_ordering c = v.kind() == ValueKind::Text && best->kind() == ValueKind::Text
                                     ? compare_text_collated(collation, v.as_text(), best->as_text())
                                     : compare_values_semantic(v, *best);
    if (minimum ? c < 0 : c > 0) best = &v;
  }
  return best != nullptr ? *best : Value();
}

std::expected<std::vector<Value>, SqlError> distinct_values(std::vector<Value> values, Collation collation,
                                                            const json::CancelFlag* token) {
  std::unordered_set<Value, ValueHash, ValueEq> seen;
  std::vector<Value> kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    if (seen.insert(collation_key_value(values[i], static_cast<std::uint8_t>(collation))).second) {
      kept.push_back(std::move(values[i]));
    }
  }
  return kept;
}

std::expected<Value, SqlError> object_aggregate(const std::string& name, std::span<const Expr> args, bool distinct,
                                                const ColumnResolver& resolver, GroupRows rows,
                                                const json::CancelFlag* token, const SlotSource* hook) {
  if (args.size() != 2) return std::unexpected(SqlError::unsupported(name + " requires 2 arguments"));
  if (distinct) return std::unexpected(SqlError::unsupported("DISTINCT not supported with " + name));
  if (rows.empty()) return Value();
  std::vector<std::pair<Value, Value>> pairs;
  pairs.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    ROZ_EX_TRY(key, eval_over_row(args[0], *rows[r], resolver, token, hook));
    ROZ_EX_TRY(value, eval_over_row(args[1], *rows[r], resolver, token, hook));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return json_object_from_pairs(pairs, name == "JSONB_OBJECT_AGG" ? ValueKind::Jsonb : ValueKind::Json, token);
}

// Pushes the children that substitution enters, last first.
void push_substituted_children(Expr& e, std::vector<Expr*>& stack) {
  auto push = [&stack](Expr* child) {
    if (child != nullptr) stack.push_back(child);
  };
  auto push_list = [&](std::vector<Expr>& list) {
    for (std::size_t i = list.size(); i-- > 0;) push(&list[i]);
  };
  switch (e.kind()) {
    case ExprKind::BinaryOp: {
      auto& n = e.as<Expr::BinaryOp>();
      push(n.right.get());
      push(n.left.get());
      return;
    }
    case ExprKind::IsDistinctFrom: {
      auto& n = e.as<Expr::IsDistinctFrom>();
      push(n.right.get());
      push(n.left.get());
      return;
    }
    case ExprKind::UnaryOp: push(e.as<Expr::UnaryOp>().expr.get()); return;
    case ExprKind::IsNull: push(e.as<Expr::IsNull>().expr.get()); return;
    case ExprKind::IsNotNull: push(e.as<Expr::IsNotNull>().expr.get()); return;
    case ExprKind::Cast: push(e.as<Expr::Cast>().expr.get()); return;
    case ExprKind::Collate: push(e.as<Expr::Collate>().expr.get()); return;
    case ExprKind::InSubquery: push(e.as<Expr::InSubquery>().expr.get()); return;
    case ExprKind::InSet: push(e.as<Expr::InSet>().expr.get()); return;
    case ExprKind::InList: {
      auto& n = e.as<Expr::InList>();
      push_list(n.list);
      push(n.expr.get());
      return;
    }
    case ExprKind::Between: {
      auto& n = e.as<Expr::Between>();
      push(n.high.get());
      push(n.low.get());
      push(n.expr.get());
      return;
    }
    case ExprKind::Like: {
      auto& n = e.as<Expr::Like>();
      push(n.escape.get());
      push(n.pattern.get());
      push(n.expr.get());
      return;
    }
    case ExprKind::Case: {
      auto& n = e.as<Expr::Case>();
      push(n.else_result.get());
      for (std::size_t i = n.conditions.size(); i-- > 0;) {
        push(&n.conditions[i].then);
        push(&n.conditions[i].when);
      }
      push(n.operand.get());
      return;
    }
    case ExprKind::Coalesce: push_list(e.as<Expr::Coalesce>().items); return;
    case ExprKind::ArrayLiteral: push_list(e.as<Expr::ArrayLiteral>().items); return;
    case ExprKind::Function: push_list(e.as<Expr::Function>().args); return;
    case ExprKind::Quantified: {
      auto& n = e.as<Expr::Quantified>();
      if (Expr* array = n.right.get_if<Expr>()) push(array);
      push(n.left.get());
      return;
    }
    default: return;
  }
}

}  // namespace

std::expected<Expr, SqlError> substitute_aggregates(const Expr& expr, const ColumnResolver& resolver, GroupRows group,
                                                    const json::CancelFlag* token, const SlotSource* hook) {
  // The copy is rewritten in place, through an explicit stack so that deep
  // operator chains cost no stack depth; children are visited in written
  // order, so the first error met is the one reported.
  Expr out = expr.clone();
  std::vector<Expr*> stack{&out};
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    if (e->kind() == ExprKind::CountStar) {
      *e = Expr::literal(Value::integer(static_cast<std::int64_t>(group.size())));
      continue;
    }
    if (const auto* call = e->get_if<Expr::Function>(); call && is_aggregate_function(call->name, call->args.size())) {
      ROZ_EX_TRY(value, build_aggregate(call->name, call->args, call->distinct, call->filter.get(), resolver, group,
                                        token, hook));
      *e = Expr::literal(std::move(value));
      continue;
    }
    push_substituted_children(*e, stack);
  }
  return out;
}

std::expected<Value, SqlError> build_aggregate(std::string_view name, std::span<const Expr> args, bool distinct,
                                               const Expr* filter, const ColumnResolver& resolver, GroupRows group,
                                               const json::CancelFlag* token, const SlotSource* hook) {
  std::vector<const Row*> filtered;
  if (filter != nullptr) {
    for (std::size_t r = 0; r < group.size(); ++r) {
      ROZ_EX_CHECK(check_cancel_at(token, r));
      ROZ_EX_TRY(keep, eval_over_row(*filter, *group[r], resolver, token, hook));
      if (condition_is_true(keep)) filtered.push_back(group[r]);
    }
    group = filtered;
  }
  const std::string upper = ascii_upper(name);
  if (upper == "JSON_OBJECT_AGG" || upper == "JSONB_OBJECT_AGG") {
    return object_aggregate(upper, args, distinct, resolver, group, token, hook);
  }
  if (upper == "COUNT" && args.empty()) return Value::integer(static_cast<std::int64_t>(group.size()));
  if (args.size() != 1) {
    return std::unexpected(SqlError::unsupported(upper + " with " + std::to_string(args.size()) + " args"));
  }
  std::vector<Value> values;
  values.reserve(group.size());
  for (std::size_t r = 0; r < group.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    ROZ_EX_TRY(value, eval_over_row(args[0], *group[r], resolver, token, hook));
    values.push_back(std::move(value));
  }
  const Collation collation = expression_collation(args[0], resolver).value_or(Collation::Binary);
  if (distinct) {
    ROZ_EX_TRY(kept, distinct_values(std::move(values), collation, token));
    values = std::move(kept);
  }
  if (upper == "COUNT") {
    std::int64_t count = 0;
    for (const Value& v : values) count += v.is_null() ? 0 : 1;
    return Value::integer(count);
  }
  if (upper == "SUM" || upper == "AVG") return sum_or_average(values, upper == "AVG", token);
  if (upper == "MIN" || upper == "MAX") return min_or_max(values, upper == "MIN", collation, token);
  if (upper == "JSON_AGG" || upper == "JSONB_AGG") {
    if (values.empty()) return Value();
    ROZ_EX_TRY(array, json_array_from_values(values, upper == "JSONB_AGG" ? ValueKind::Jsonb : ValueKind::Json, token));
    ROZ_EX_CHECK(check_cancel(token));
    return array;
  }
  return std::unexpected(SqlError::unsupported("aggregate function: " + upper));
}

std::expected<Value, SqlError> json_array_from_values(std::span<const Value> values, DataType target,
                                                      const json::CancelFlag* token) {
  json::CancelPoll poll(token);
  json::JsonArray items;
  items.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ROZ_EX_CHECK(check_every_256th_element(token, i));
    ROZ_EX_TRY(item, json::to_json(values[i], poll));
    items.push_back(std::move(item));
  }
  ROZ_EX_TRY(array, json::json_to_sql_value_cancellable(json::JsonValue::array(std::move(items)), target, poll));
  ROZ_EX_CHECK(check_cancel(token));
  return array;
}

std::expected<Value, SqlError> json_object_from_pairs(std::span<const std::pair<Value, Value>> pairs,
                                                      DataType target, const json::CancelFlag* token) {
  json::CancelPoll poll(token);
  json::JsonObject object;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ROZ_EX_CHECK(check_every_256th_element(token, i));
    const auto& [key, value] = pairs[i];
    if (key.is_null()) continue;
    std::string text;
    if (key.kind() == ValueKind::Text || key.kind() == ValueKind::Json) {
      if (token != nullptr) {
        ROZ_EX_TRY(copied, json::lift(json::json_string_from_bytes(key.as_text(), poll)));
        text = std::move(copied);
      } else {
        text = std::string(key.as_text());
      }
    } else {
      text = format_value(key);
    }
    ROZ_EX_TRY(member, json::to_json(value, poll));
    object.insert_or_assign(std::move(text), std::move(member));
  }
  ROZ_EX_TRY(document, json::json_to_sql_value_cancellable(json::JsonValue::object(std::move(object)), target, poll));
  ROZ_EX_CHECK(check_cancel(token));
  return document;
}

}  // namespace roz::sql
