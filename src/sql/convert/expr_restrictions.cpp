#include "sql/convert/expr_restrictions.h"

#include <array>
#include <vector>

#include "sql/stmt/aggregate_function.h"
#include "sql/convert/expr_tree_walk.h"
#include "sql/eval/volatility.h"
#include "sql/fts/text_search_config.h"
#include "sql/stmt/query_traversal.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

// Pre-order over the tree and into every subquery; the first node for which
// `test` returns true ends the walk.
template <class Test>
void find_first(const Expr& root, Test&& test) {
  std::vector<const Expr*> stack{&root};
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (test(*e)) return;
    children.clear();
    for_each_child(*e, [&](const auto& child) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(child)>, Expr>) {
        children.push_back(&child);
      } else {
        visit_exprs_of(child, [&](const Expr& inner) { children.push_back(&inner); });
      }
    });
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

bool is_subquery_node(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Exists:
    case ExprKind::ScalarSubquery:
    case ExprKind::InSubquery: return true;
    case ExprKind::Quantified: return e.as<Expr::Quantified>().right.is<SelectStmt>();
    default: return false;
  }
}

constexpr std::array<std::string_view, 19> kAggregateNames = {
    "SUM",    "AVG",        "MIN",         "MAX",      "COUNT",   "EVERY",   "BIT_OR",
    "BIT_AND", "BOOL_OR",   "BOOL_AND",    "STDDEV",   "STDDEV_POP", "STDDEV_SAMP", "VARIANCE",
    "VAR_POP", "VAR_SAMP",  "ARRAY_AGG",   "STRING_AGG", "GROUP_CONCAT"};

bool is_aggregate_name(std::string_view upper) {
  for (std::string_view name : kAggregateNames) {
    if (upper == name) return true;
  }
  return false;
}

bool json_or_unknown(const std::optional<DataType>& t) {
  return !t || t->kind == ValueKind::Json || t->kind == ValueKind::Jsonb;
}

bool text_or_unknown(const std::optional<DataType>& t) { return !t || t->kind == ValueKind::Text; }

// The node itself evaluates JSON path under the session time zone.
bool session_zone_dependent_at(const Expr& e) {
  if (const auto* call = e.get_if<Expr::Function>()) return is_session_zone_dependent_call(ascii_upper(call->name), call->args);
  const auto* binary = e.get_if<Expr::BinaryOp>();
  if (!binary) return false;
  switch (binary->op) {
    case BinOp::JsonPathExistsTz:
    case BinOp::JsonPathMatchTz: return true;
    case BinOp::JsonPathExists: return jsonpath_needs_session_zone(binary->right.get());
    case BinOp::JsonPathMatch:
      // @@ of a tsvector and a tsquery is a full-text match, not a path.
      return json_or_unknown(static_type(*binary->left)) && text_or_unknown(static_type(*binary->right)) &&
             jsonpath_needs_session_zone(binary->right.get());
    default: return false;
  }
}

std::optional<VolatilityFinding> volatility_at(const Expr& e) {
  if (const auto* call = e.get_if<Expr::Function>()) {
    if (is_volatile_call(ascii_upper(call->name), call->args)) {
      return VolatilityFinding{VolatilityFinding::Kind::VolatileCall, call->name};
    }
  }
  if (!session_zone_dependent_at(e)) return std::nullopt;
  return VolatilityFinding{VolatilityFinding::Kind::SessionZoneDependent, {}};
}

std::optional<std::string_view> static_violation_at(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::QualifiedColumn: return "cross-table references";
    case ExprKind::Function: {
      const auto& call = e.as<Expr::Function>();
      if (is_aggregate_function(call.name, call.args.size())) return "aggregates";
      if (is_volatile_call(ascii_upper(call.name), call.args)) return "non-deterministic functions";
      return std::nullopt;
    }
    case ExprKind::CountStar: return "aggregates";
    case ExprKind::Parameter: return "bound parameters";
    case ExprKind::WindowFunction: return "window functions";
    default: return is_subquery_node(e) ? std::optional<std::string_view>("subqueries") : std::nullopt;
  }
}

}  // namespace

bool contains_subquery(const Expr& expr) {
  bool found = false;
  find_first(expr, [&](const Expr& e) { return found = is_subquery_node(e); });
  return found;
}

Converted<void> reject_window_and_aggregate(const parser::Expr& expr, std::string_view context) {
  std::vector<const p::Expr*> stack{&expr};
  while (!stack.empty()) {
    const p::Expr* e = stack.back();
    stack.pop_back();
    if (const auto* binary = e->get_if<p::BinaryOp>()) {
      stack.push_back(binary->right.get());
      stack.push_back(binary->left.get());
    } else if (const auto* unary = e->get_if<p::UnaryOp>()) {
      stack.push_back(unary->expr.get());
    } else if (const auto* nested = e->get_if<p::Nested>()) {
      stack.push_back(nested->expr.get());
    } else if (const auto* cast = e->get_if<p::Cast>()) {
      stack.push_back(cast->expr.get());
    } else if (const auto* c = e->get_if<p::Case>()) {
      if (c->else_result) stack.push_back(c->else_result.get());
      for (auto it = c->conditions.rbegin(); it != c->conditions.rend(); ++it) {
        stack.push_back(it->result.get());
        stack.push_back(it->condition.get());
      }
    } else if (const auto* call = e->get_if<p::Function>()) {
      if (call->over) return refuse_unsupported("window functions are not allowed in " + std::string(context));
      if (is_aggregate_name(ascii_upper(call->name.parts.back().value))) {
        return refuse_unsupported("aggregate functions are not allowed in " + std::string(context));
      }
      if (call->args.kind != p::FunctionArguments::Kind::List) continue;
      for (auto it = call->args.args.rbegin(); it != call->args.args.rend(); ++it) {
        if (it->name_op == p::FunctionArg::NameOp::None && it->kind == p::FunctionArg::Kind::Expr) {
          stack.push_back(it->expr.get());
        }
      }
    }
  }
  return {};
}

Converted<void> reject_outside_one_row(const Expr& expr, std::string_view context, bool columns) {
  std::optional<std::string_view> what;
  find_first(expr, [&](const Expr& e) {
    switch (e.kind()) {
      case ExprKind::CountStar: what = "aggregate functions"; break;
      case ExprKind::Function: {
        const auto& call = e.as<Expr::Function>();
        if (is_aggregate_function(call.name, call.args.size())) what = "aggregate functions";
        break;
      }
      case ExprKind::WindowFunction: what = "window functions"; break;
      case ExprKind::Parameter: what = "bound parameters"; break;
      case ExprKind::Column:
      case ExprKind::QualifiedColumn:
        if (!columns) what = "column references";
        break;
      default: break;
    }
    return what.has_value();
  });
  if (!what) return {};
  return refuse_unsupported(std::string(*what) + " are not allowed in " + std::string(context));
}

std::optional<VolatilityFinding> find_volatility(const Expr& expr) {
  std::optional<VolatilityFinding> finding;
  find_first(expr, [&](const Expr& e) { return (finding = volatility_at(e)).has_value(); });
  return finding;
}

bool uses_session_json_path(const Expr& expr) {
  bool found = false;
  find_first(expr, [&](const Expr& e) { return found = session_zone_dependent_at(e); });
  return found;
}

Converted<void> reject_volatile(const Expr& expr, std::string_view context) {
  std::optional<VolatilityFinding> finding = find_volatility(expr);
  if (!finding) return {};
  if (finding->kind == VolatilityFinding::Kind::SessionZoneDependent) {
    return refuse_unsupported("session-time-zone-dependent JSON path evaluation not allowed in " + std::string(context));
  }
  return refuse_unsupported("volatile function " + finding->name + "() not allowed in " + std::string(context));
}

std::optional<std::string_view> find_static_violation(const Expr& expr) {
  std::optional<std::string_view> word;
  find_first(expr, [&](const Expr& e) { return (word = static_violation_at(e)).has_value(); });
  return word;
}

std::optional<DataType> static_type(const Expr& expr) {
  const Expr* e = &expr;
  while (const auto* collate = e->get_if<Expr::Collate>()) e = collate->expr.get();
  switch (e->kind()) {
    case ExprKind::Literal: return e->as<Expr::Literal>().value.data_type();
    case ExprKind::BoundColumn: return e->as<Expr::BoundColumn>().value.data_type();
    case ExprKind::Cast: return e->as<Expr::Cast>().data_type;
    case ExprKind::Function: {
      std::optional<TsFunctionKind> kind = ts_function_kind(e->as<Expr::Function>().name);
      if (!kind) return std::nullopt;
      return DataType(*kind == TsFunctionKind::ToTsVector ? ValueKind::TsVector : ValueKind::TsQuery);
    }
    default: return std::nullopt;
  }
}

bool is_session_zone_dependent_call(std::string_view name, std::span<const Expr> args) {
  static constexpr std::array<std::string_view, 5> kAlways = {
      "JSONB_PATH_EXISTS_TZ", "JSONB_PATH_MATCH_TZ", "JSONB_PATH_QUERY_TZ", "JSONB_PATH_QUERY_FIRST_TZ",
      "JSONB_PATH_QUERY_ARRAY_TZ"};
  static constexpr std::array<std::string_view, 7> kByPath = {
      "JSON_VALUE",        "JSON_QUERY",          "JSON_EXISTS",           "JSONB_PATH_EXISTS",
      "JSONB_PATH_MATCH",  "JSONB_PATH_QUERY_FIRST", "JSONB_PATH_QUERY_ARRAY"};
  for (std::string_view n : kAlways) {
    if (name == n) return true;
  }
  for (std::string_view n : kByPath) {
    if (name == n) return jsonpath_needs_session_zone(args.size() < 2 ? nullptr : &args[1]);
  }
  return false;
}

bool jsonpath_needs_session_zone(const Expr* path) {
  // Only a constant path could be shown not to read the session zone, by
  // parsing it and finding none of the datetime methods that do. Without the
  // SQL/JSON path language no path can be shown so: every one counts.
  (void)path;
  return true;
}

std::optional<std::string> constant_path_text(const Expr& expr) {
  const Expr* e = &expr;
  while (true) {
    if (const auto* collate = e->get_if<Expr::Collate>()) {
      e = collate->expr.get();
    } else if (const auto* cast = e->get_if<Expr::Cast>(); cast && cast->data_type.kind == ValueKind::Text) {
      e = cast->expr.get();
    } else {
      break;
    }
  }
  const auto* literal = e->get_if<Expr::Literal>();
  if (!literal || literal->value.kind() != ValueKind::Text) return std::nullopt;
  return std::string(literal->value.as_text());
}

}  // namespace roz::sql
