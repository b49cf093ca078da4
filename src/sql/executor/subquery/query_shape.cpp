#include "sql/executor/subquery/query_shape.h"

#include "sql/convert/expr_restrictions.h"
#include "sql/convert/expr_tree_walk.h"
#include "sql/eval/volatility.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

bool json_or_unknown(const std::optional<DataType>& t) {
  return !t || t->kind == ValueKind::Json || t->kind == ValueKind::Jsonb;
}

bool text_or_unknown(const std::optional<DataType>& t) { return !t || t->kind == ValueKind::Text; }

// Whether the node itself allows the expression to stay deterministic; its
// children are judged by the walk.
bool node_is_deterministic(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Column:
    case ExprKind::QualifiedColumn:
    case ExprKind::InputRef:
    case ExprKind::CountStar:
    case ExprKind::InSubquery:
    case ExprKind::Exists:
    case ExprKind::ScalarSubquery:
    case ExprKind::WindowFunction: return false;
    case ExprKind::Function: {
      const auto& call = e.as<Expr::Function>();
      return is_deterministic_function(ascii_upper(call.name), call.args);
    }
    case ExprKind::Quantified: {
      const auto& q = e.as<Expr::Quantified>();
      return q.right.is<Expr>() && q.op >= BinOp::Eq && q.op <= BinOp::GtEq;
    }
    case ExprKind::BinaryOp: return !binary_op_reads_session_zone(e.as<Expr::BinaryOp>());
    default: return true;
  }
}

}  // namespace

bool binary_op_reads_session_zone(const Expr::BinaryOp& b) {
  switch (b.op) {
    case BinOp::JsonPathExistsTz:
    case BinOp::JsonPathMatchTz: return true;
    case BinOp::JsonPathExists: return jsonpath_needs_session_zone(b.right.get());
    case BinOp::JsonPathMatch:
      return json_or_unknown(static_type(*b.left)) && text_or_unknown(static_type(*b.right)) &&
             jsonpath_needs_session_zone(b.right.get());
    default: return false;
  }
}

bool is_deterministic_function(std::string_view upper_name, std::span<const Expr> args) {
  if (is_volatile_call(upper_name, args)) return false;
  if (is_session_zone_dependent_call(upper_name, args)) return false;
  if (upper_name == "DATE" || upper_name == "TIME" || upper_name == "DATETIME") {
    return !args.empty() && args.front().is<Expr::Literal>();
  }
  return true;
}

bool is_bound_deterministic(const Expr& expr) {
  bool deterministic = true;
  walk_expr_tree(
      expr,
      [&](const Expr& e) {
        if (node_is_deterministic(e)) return WalkAction::Continue;
        deterministic = false;
        return WalkAction::Stop;
      },
      [](const SelectStmt&) { return WalkAction::Continue; });
  return deterministic;
}

bool select_contains_subquery(const SelectStmt& select) {
  auto has = [](const std::optional<Expr>& e) { return e && contains_subquery(*e); };
  if (has(select.where_clause) || has(select.having)) return true;
  for (const SelectColumn& item : select.columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>(); e && contains_subquery(e->expr)) return true;
  }
  for (const OrderByItem& item : select.order_by) {
    if (contains_subquery(item.expr)) return true;
  }
  for (const Expr& e : select.group_by) {
    if (contains_subquery(e)) return true;
  }
  for (const JoinClause& join : select.joins) {
    if (has(join.on_clause)) return true;
  }
  return false;
}

}  // namespace roz::sql
