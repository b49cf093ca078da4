#include "sql/eval/collation_rules.h"

#include <string>

#include <boost/container/small_vector.hpp>

namespace roz::sql {

namespace {

bool is_comparison_collation(Collation c) { return c == Collation::NoCase || c == Collation::Rtrim; }

// Pushes the children the explicit-collation walk visits, last first, so that
// they pop in order.
template <class Stack>
void push_children(const Expr& e, Stack& stack) {
  auto push = [&stack](const Expr* child) {
    if (child != nullptr) stack.push_back(child);
  };
  auto push_list = [&](const std::vector<Expr>& list) {
    for (std::size_t i = list.size(); i-- > 0;) push(&list[i]);
  };
  switch (e.kind()) {
    case ExprKind::BinaryOp: {
      const auto& n = e.as<Expr::BinaryOp>();
      push(n.right.get());
      push(n.left.get());
      return;
    }
    case ExprKind::IsDistinctFrom: {
      const auto& n = e.as<Expr::IsDistinctFrom>();
      push(n.right.get());
      push(n.left.get());
      return;
    }
    case ExprKind::UnaryOp: push(e.as<Expr::UnaryOp>().expr.get()); return;
    case ExprKind::IsNull: push(e.as<Expr::IsNull>().expr.get()); return;
    case ExprKind::IsNotNull: push(e.as<Expr::IsNotNull>().expr.get()); return;
    case ExprKind::Cast: push(e.as<Expr::Cast>().expr.get()); return;
    case ExprKind::InSubquery: push(e.as<Expr::InSubquery>().expr.get()); return;
    case ExprKind::InSet: push(e.as<Expr::InSet>().expr.get()); return;
    case ExprKind::InList: {
      const auto& n = e.as<Expr::InList>();
      push_list(n.list);
      push(n.expr.get());
      return;
    }
    case ExprKind::Between: {
      const auto& n = e.as<Expr::Between>();
      push(n.high.get());
      push(n.low.get());
      push(n.expr.get());
      return;
    }
    case ExprKind::Like: {
      const auto& n = e.as<Expr::Like>();
      push(n.escape.get());
      push(n.pattern.get());
      push(n.expr.get());
      return;
    }
    case ExprKind::Quantified: {
      const auto& n = e.as<Expr::Quantified>();
      if (const Expr* array = n.right.get_if<Expr>()) push(array);
      push(n.left.get());
      return;
    }
    case ExprKind::Case: {
      const auto& n = e.as<Expr::Case>();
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
    case ExprKind::WindowFunction: push_list(e.as<Expr::WindowFunction>().args); return;
    default: return;
  }
}

}  // namespace

std::optional<Collation> explicit_collation(const Expr& expr) {
  boost::container::small_vector<const Expr*, 16> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* collate = e->get_if<Expr::Collate>()) return collate->collation;
    push_children(*e, stack);
  }
  return std::nullopt;
}

std::optional<Collation> implicit_collation(const Expr& expr, const ColumnResolver& resolver) {
  // A chain of casts keeps the interval collation only when every cast on
  // the way out is to INTERVAL.
  bool through_non_interval_cast = false;
  const Expr* e = &expr;
  while (const auto* cast = e->get_if<Expr::Cast>()) {
    if (cast->data_type.kind != ValueKind::Interval) through_non_interval_cast = true;
    e = cast->expr.get();
  }
  std::optional<Collation> found;
  auto at = [&resolver](std::size_t position) -> Collation {
    auto bytes = resolver.collations();
    return position < bytes.size() ? collation_from_byte(bytes[position]).value_or(Collation::Binary)
                                   : Collation::Binary;
  };
  switch (e->kind()) {
    case ExprKind::BoundColumn: found = e->as<Expr::BoundColumn>().collation; break;
    case ExprKind::InputRef: found = e->as<Expr::InputRef>().collation; break;
    case ExprKind::Column:
      if (auto p = resolver.resolve(e->as<Expr::Column>().name)) found = at(*p);
      break;
    case ExprKind::QualifiedColumn: {
      const auto& q = e->as<Expr::QualifiedColumn>();
      if (auto p = resolver.resolve_qualified(q.table, q.column)) found = at(*p);
      break;
    }
    default: break;
  }
  if (found == Collation::IntervalLength && through_non_interval_cast) return std::nullopt;
  return found;
}

std::optional<Collation> expression_collation(const Expr& expr, const ColumnResolver& resolver) {
  if (auto c = explicit_collation(expr)) return c;
  return implicit_collation(expr, resolver);
}

std::optional<Collation> argument_collation(std::span<const Expr> args, const ColumnResolver& resolver) {
  for (const Expr& arg : args) {
    if (auto c = expression_collation(arg, resolver)) return c;
  }
  return std::nullopt;
}

std::optional<Collation> comparison_collation(const Expr& left, const Expr& right, const ColumnResolver& resolver) {
  std::optional<Collation> c = explicit_collation(left);
  if (!c) c = explicit_collation(right);
  if (!c) {
    if (!resolver.has_collation()) {
      // No column of the row is collated: only a bound value or an input slot
      // can still bring a collation of its own.
      auto may_carry = [](const Expr& e) {
        const Expr* x = &e;
        while (const auto* cast = x->get_if<Expr::Cast>()) x = cast->expr.get();
        if (x->is<Expr::BoundColumn>()) return true;
        const auto* input = x->get_if<Expr::InputRef>();
        return input != nullptr && input->collation.has_value();
      };
      if (!may_carry(left) && !may_carry(right)) return std::nullopt;
    }
    c = implicit_collation(left, resolver);
    if (!c) c = implicit_collation(right, resolver);
  }
  if (c && is_comparison_collation(*c)) return c;
  return std::nullopt;
}

SqlError like_escape_error() { return SqlError::invalid_value("ESCAPE must be a single character"); }

}  // namespace roz::sql
