// Walking converted expression trees that the front end checks and rewrites.
//
// `for_each_child` hands the direct children of one node to a callable, in
// field order: each child expression as `Expr&`, and the SELECT of a
// subquery node as `SelectStmt&` (which the caller decides how to enter).
// `walk_expr_tree` visits a tree in pre-order (a node before its children,
// children left to right) from an explicit stack, so operator chains of any
// length are walked in constant stack depth; a visitor may replace the node
// it is given (before its children are listed) and steers the walk with
// `WalkAction`. Both work on const and on mutable trees.
#pragma once

#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/stmt/statement.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {

namespace detail {

template <class T, class F>
void visit_child_fields(T& x, F& f) {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, Expr> || std::is_same_v<U, SelectStmt>) {
    f(x);
  } else if constexpr (IsBox<U>::value || IsOptBox<U>::value || IsOptional<U>::value) {
    if (x) visit_child_fields(*x, f);
  } else if constexpr (IsVector<U>::value) {
    for (auto& item : x) visit_child_fields(item, f);
  } else if constexpr (Sum<U>) {
    std::visit([&](auto& alternative) { visit_child_fields(alternative, f); }, x.node);
  } else if constexpr (Record<U>) {
    std::apply([&](auto&... field) { (visit_child_fields(field, f), ...); }, x.fields());
  }
}

}  // namespace detail

template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_child(E& node, F&& f) {
  std::visit([&](auto& alternative) { detail::visit_child_fields(alternative, f); }, node.node);
}

// `on_expr(E&)` and `on_select(S&)` return a `WalkAction`; SkipChildren after
// a SELECT means nothing (its contents are the caller's to enter).
template <class E, class OnExpr, class OnSelect>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void walk_expr_tree(E& root, OnExpr&& on_expr, OnSelect&& on_select) {
  using S = std::conditional_t<std::is_const_v<E>, const SelectStmt, SelectStmt>;
  struct Item {
    E* expr;
    S* select;
  };
  std::vector<Item> stack{{&root, nullptr}};
  std::vector<Item> children;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    WalkAction action = item.expr ? on_expr(*item.expr) : on_select(*item.select);
    if (action == WalkAction::Stop) return;
    if (action == WalkAction::SkipChildren || !item.expr) continue;
    children.clear();
    for_each_child(*item.expr, [&](auto& child) {
      if constexpr (std::is_same_v<std::remove_const_t<std::remove_reference_t<decltype(child)>>, Expr>) {
        children.push_back({&child, nullptr});
      } else {
        children.push_back({nullptr, &child});
      }
    });
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

}  // namespace roz::sql
