#include "sql/executor/grouping/window_calls.h"

#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/eval/decode_plan.h"
#include "sql/executor/exec_support.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/walkers.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// Pushes, last first, the children in which window calls are looked for.
// `E` is `Expr` or `const Expr`.
template <class E, class Push>
void push_window_search_children(E& e, Push&& push) {
  auto push_list = [&](auto& list) {
    for (std::size_t i = list.size(); i-- > 0;) push(&list[i]);
  };
  switch (e.kind()) {
    case ExprKind::BinaryOp: {
      auto& n = e.template as<Expr::BinaryOp>();
      push(n.right.get());
      push(n.left.get());
      return;
    }
    case ExprKind::IsDistinctFrom: {
      auto& n = e.template as<Expr::IsDistinctFrom>();
      push(n.right.get());
      push(n.left.get());
      return;
    }
    case ExprKind::UnaryOp: push(e.template as<Expr::UnaryOp>().expr.get()); return;
    case ExprKind::IsNull: push(e.template as<Expr::IsNull>().expr.get()); return;
    case ExprKind::IsNotNull: push(e.template as<Expr::IsNotNull>().expr.get()); return;
    case ExprKind::Cast: push(e.template as<Expr::Cast>().expr.get()); return;
    case ExprKind::Function: push_list(e.template as<Expr::Function>().args); return;
    case ExprKind::Case: {
      auto& n = e.template as<Expr::Case>();
      if (n.else_result) push(n.else_result.get());
      for (std::size_t i = n.conditions.size(); i-- > 0;) {
        push(&n.conditions[i].then);
        push(&n.conditions[i].when);
      }
      if (n.operand) push(n.operand.get());
      return;
    }
    case ExprKind::Coalesce: push_list(e.template as<Expr::Coalesce>().items); return;
    case ExprKind::ArrayLiteral: push_list(e.template as<Expr::ArrayLiteral>().items); return;
    case ExprKind::Quantified: {
      auto& n = e.template as<Expr::Quantified>();
      if (auto* array = n.right.template get_if<Expr>()) push(array);
      push(n.left.get());
      return;
    }
    default: return;
  }
}

std::optional<Collation> call_collation(const std::vector<Expr>& args, const ColumnResolver& resolver) {
  for (const Expr& arg : args) {
    if (auto c = explicit_collation(arg)) return c;
  }
  for (const Expr& arg : args) {
    if (auto c = implicit_collation(arg, resolver)) return c;
  }
  return std::nullopt;
}

// The order of the bound kinds, by which a start may not come after an end.
int bound_rank(const WindowFrameBound& bound) { return static_cast<int>(bound.index()); }

SqlError invalid_bounds() { return SqlError::invalid_value("invalid window frame bounds"); }

}  // namespace

bool contains_window_function(const Expr& expr) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (e->kind() == ExprKind::WindowFunction) return true;
    push_window_search_children(*e, [&stack](const Expr* child) { stack.push_back(child); });
  }
  return false;
}

Expr extract_window_calls(const Expr& expr, std::uint64_t& next_slot, std::vector<WindowCall>& calls,
                          const ColumnResolver& resolver) {
  // The copy is rewritten in place; visiting children in written order
  // numbers the calls in the order they are written.
  Expr out = expr.clone();
  std::vector<Expr*> stack{&out};
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    if (auto* w = e->get_if<Expr::WindowFunction>()) {
      const std::optional<Collation> collation = call_collation(w->args, resolver);
      calls.push_back(WindowCall{std::move(w->name), std::move(w->args), std::move(w->spec.partition_by),
                                 std::move(w->spec.order_by), std::move(w->spec.frame)});
      *e = Expr::InputRef{next_slot++, collation.value_or(Collation::Binary)};
      continue;
    }
    push_window_search_children(*e, [&stack](Expr* child) { stack.push_back(child); });
  }
  return out;
}

bool references_row(const Expr& expr) {
  bool found = false;
  walk_exprs(
      expr,
      [&found](const Expr& e) {
        switch (e.kind()) {
          case ExprKind::Column:
          case ExprKind::QualifiedColumn:
          case ExprKind::InputRef:
          case ExprKind::CountStar:
          case ExprKind::WindowFunction:
          case ExprKind::ScalarSubquery:
          case ExprKind::Exists:
          case ExprKind::InSubquery: found = true; break;
          case ExprKind::Function: {
            const auto& f = e.as<Expr::Function>();
            found = is_aggregate_function(f.name, f.args.size());
            break;
          }
          case ExprKind::Quantified: found = e.as<Expr::Quantified>().right.is<SelectStmt>(); break;
          default: break;
        }
        return found ? WalkAction::Stop : WalkAction::Continue;
      },
      WalkOptions{.enter_subqueries = false});
  return found;
}

std::expected<std::optional<__int128>, SqlError> resolve_rows_offset(const WindowFrameBound& bound,
                                                                     const json::CancelFlag* token) {
  const Expr* offset = nullptr;
  bool preceding = false;
  if (const auto* p = bound.get_if<WindowFrameBound::Preceding>()) {
    offset = p->offset.get();
    preceding = true;
  } else if (const auto* f = bound.get_if<WindowFrameBound::Following>()) {
    offset = f->offset.get();
  } else if (bound.is<WindowFrameBound::CurrentRow>()) {
    return __int128{0};
  } else {
    return std::nullopt;
  }
  if (references_row(*offset)) {
    return std::unexpected(SqlError::invalid_value("ROWS frame offset must not depend on rows or aggregates"));
  }
  ROZ_EX_TRY(value, evaluate_standalone(*offset, token));
  if (value.kind() != ValueKind::Integer || value.as_integer() < 0) {
    return std::unexpected(SqlError::invalid_value("ROWS frame offset must be a nonnegative integer"));
  }
  const __int128 v = value.as_integer();
  return preceding ? -v : v;
}

std::expected<WindowPlan, SqlError> plan_window_call(const WindowCall& call, const json::CancelFlag* token) {
  ROZ_EX_CHECK(check_cancel(token));
  WindowPlan plan;
  plan.name = ascii_upper(call.name);
  plan.arg_count = call.args.size();
  if (!is_window_function_name(plan.name)) {
    return std::unexpected(SqlError::unsupported("window function: " + plan.name));
  }
  if (!window_argument_count_allowed(plan.name, plan.arg_count)) {
    return std::unexpected(SqlError::parse("invalid number of arguments for " + plan.name));
  }
  static const WindowFrameBound kUnboundedPreceding = WindowFrameBound::UnboundedPreceding{};
  static const WindowFrameBound kCurrentRow = WindowFrameBound::CurrentRow{};
  static const WindowFrameBound kUnboundedFollowing = WindowFrameBound::UnboundedFollowing{};
  // Without a frame: RANGE from UNBOUNDED PRECEDING to the current row's
  // peers with an ORDER BY, to the end of the partition without.
  const WindowFrameUnits units = call.frame ? call.frame->units : WindowFrameUnits::Range;
  const WindowFrameBound& start = call.frame ? call.frame->start : kUnboundedPreceding;
  const WindowFrameBound& end = call.frame      ? call.frame->end
                                : call.order_by.empty() ? kUnboundedFollowing
                                                        : kCurrentRow;
  if (start.is<WindowFrameBound::UnboundedFollowing>() || end.is<WindowFrameBound::UnboundedPreceding>() ||
      bound_rank(start) > bound_rank(end)) {
    return std::unexpected(invalid_bounds());
  }
  if (units == WindowFrameUnits::Range && !is_frame_consuming(plan.name)) {
    plan.frame.kind = ResolvedFrame::Kind::NotConsumed;
    return plan;
  }
  switch (units) {
    case WindowFrameUnits::Rows: {
      ROZ_EX_TRY(start_offset, resolve_rows_offset(start, token));
      ROZ_EX_TRY(end_offset, resolve_rows_offset(end, token));
      plan.frame.kind = ResolvedFrame::Kind::Rows;
      plan.frame.start = start_offset;
      plan.frame.end = end_offset;
      plan.frame.sliding =
          (start.is<WindowFrameBound::UnboundedPreceding>() || start.is<WindowFrameBound::Preceding>()) &&
          (end.is<WindowFrameBound::CurrentRow>() || end.is<WindowFrameBound::Following>());
      return plan;
    }
    case WindowFrameUnits::Range: {
      auto has_offset = [](const WindowFrameBound& b) {
        return b.is<WindowFrameBound::Preceding>() || b.is<WindowFrameBound::Following>();
      };
      if (has_offset(start) || has_offset(end)) {
        return std::unexpected(SqlError::unsupported("RANGE with numeric offset"));
      }
      plan.frame.kind = ResolvedFrame::Kind::Range;
      plan.frame.start_unbounded = start.is<WindowFrameBound::UnboundedPreceding>();
      plan.frame.end_unbounded = end.is<WindowFrameBound::UnboundedFollowing>();
      return plan;
    }
    case WindowFrameUnits::Groups: break;
  }
  return std::unexpected(SqlError::unsupported("GROUPS window frame"));
}

}  // namespace roz::sql
