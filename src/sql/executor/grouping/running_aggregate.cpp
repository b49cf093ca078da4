#include "sql/executor/grouping/running_aggregate.h"

#include <string>

#include "sql/eval/collation_rules.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/aggregate.h"
#include "sql/executor/row_key_set.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

std::expected<Value, SqlError> eval_on(const Expr& expr, const Row& row, const ColumnResolver& resolver,
                                       const json::CancelFlag* token) {
  return evaluate(expr, row_context(resolver, row, token));
}

std::optional<AggregateKind> fold_kind(const std::string& upper) {
  if (upper == "COUNT") return AggregateKind::Count;
  if (upper == "SUM") return AggregateKind::Sum;
  if (upper == "AVG") return AggregateKind::Avg;
  if (upper == "MIN") return AggregateKind::Min;
  if (upper == "MAX") return AggregateKind::Max;
  return std::nullopt;
}

}  // namespace

std::optional<AggregateKind> RunningAggregate::plain_kind(const Expr& call) {
  if (call.is<Expr::CountStar>()) return AggregateKind::CountStar;
  const auto* function = call.get_if<Expr::Function>();
  if (function == nullptr || function->distinct || function->filter ||
      !is_aggregate_function(function->name, function->args.size())) {
    return std::nullopt;
  }
  const std::string upper = ascii_upper(function->name);
  if (upper == "COUNT" && function->args.empty()) return AggregateKind::CountStar;
  if (function->args.size() != 1) return std::nullopt;
  return fold_kind(upper);
}

std::unique_ptr<RunningAggregate> RunningAggregate::for_call(const Expr& call, const ColumnResolver& resolver) {
  if (call.is<Expr::CountStar>()) return make(Shape::CountRows);
  const auto* function = call.get_if<Expr::Function>();
  if (function == nullptr || !is_aggregate_function(function->name, function->args.size())) return nullptr;
  const std::string upper = ascii_upper(function->name);
  std::unique_ptr<RunningAggregate> out;
  if (upper == "JSON_OBJECT_AGG" || upper == "JSONB_OBJECT_AGG") {
    if (function->args.size() != 2 || function->distinct) return nullptr;
    out = make(Shape::JsonObject);
    out->jsonb_ = upper == "JSONB_OBJECT_AGG";
    out->second_ = &function->args[1];
  } else if (upper == "COUNT" && function->args.empty()) {
    out = make(Shape::CountRows);
  } else if (function->args.size() != 1) {
    return nullptr;
  } else if (upper == "JSON_AGG" || upper == "JSONB_AGG") {
    out = make(Shape::JsonArray);
    out->jsonb_ = upper == "JSONB_AGG";
  } else if (const auto kind = fold_kind(upper)) {
    out = make(Shape::Fold, *kind, expression_collation(function->args[0], resolver).value_or(Collation::Binary));
  } else {
    return nullptr;
  }
  out->filter_ = function->filter.get();
  if (!function->args.empty()) {
    out->first_ = &function->args[0];
    out->collation_ = expression_collation(function->args[0], resolver).value_or(Collation::Binary);
  }
  if (function->distinct && out->shape_ != Shape::CountRows) out->seen_.emplace();
  return out;
}

std::expected<void, SqlError> RunningAggregate::add(const Row& row, const ColumnResolver& resolver,
                                                    const json::CancelFlag* token) {
  if (filter_ != nullptr) {
    ROZ_EX_TRY(keep, eval_on(*filter_, row, resolver, token));
    if (!condition_is_true(keep)) return {};
  }
  switch (shape_) {
    case Shape::CountRows: ++rows_; return {};
    case Shape::JsonObject: {
      ROZ_EX_TRY(key, eval_on(*first_, row, resolver, token));
      ROZ_EX_TRY(value, eval_on(*second_, row, resolver, token));
      pairs_.emplace_back(std::move(key), std::move(value));
      return {};
    }
    default: break;
  }
  ROZ_EX_TRY(value, eval_on(*first_, row, resolver, token));
  if (seen_ && !seen_->insert(collation_key_value(value, static_cast<std::uint8_t>(collation_))).second) return {};
  return add_value(std::move(value));
}

std::expected<void, SqlError> RunningAggregate::add_value(Value value) {
  if (shape_ == Shape::JsonArray) {
    items_.push_back(std::move(value));
    return {};
  }
  return fold_.update_value(value);
}

std::expected<Value, SqlError> RunningAggregate::finish(const json::CancelFlag* token) const {
  switch (shape_) {
    case Shape::CountRows: return Value::integer(rows_);
    case Shape::Fold: return fold_.finish();
    case Shape::JsonArray:
      if (items_.empty()) return Value();
      return json_array_from_values(items_, jsonb_ ? ValueKind::Jsonb : ValueKind::Json, token);
    case Shape::JsonObject:
      if (pairs_.empty()) return Value();
      return json_object_from_pairs(pairs_, jsonb_ ? ValueKind::Jsonb : ValueKind::Json, token);
  }
  return Value();
}

}  // namespace roz::sql
