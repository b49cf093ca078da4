// What the two rewrites of qualified column references share: the DML
// target-alias scopes and the qualifier scope check.
//
// Both walk an expression in pre-order, handle each qualified column (which
// they may rewrite in place or replace) and each subquery's SELECT (which
// they enter with their own rules), and stop at the first error. Both also
// keep the output names of select and RETURNING items: an item without an
// alias whose rendering changed gets the rendering it had before, the name
// the user wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/convert/expr_tree_walk.h"
#include "sql/stmt/expr_to_sql.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

// `on_qualified(Expr&)` sees a `QualifiedColumn` node, `on_subquery(SelectStmt&)`
// a subquery's SELECT; both return `Converted<void>`.
template <class OnQualified, class OnSubquery>
Converted<void> rewrite_qualified_columns(Expr& root, OnQualified&& on_qualified, OnSubquery&& on_subquery) {
  std::optional<SqlError> error;
  auto step = [&](Converted<void> result, WalkAction next) {
    if (result) return next;
    error = std::move(result.error());
    return WalkAction::Stop;
  };
  walk_expr_tree(
      root,
      [&](Expr& e) {
        if (!e.is<Expr::QualifiedColumn>()) return WalkAction::Continue;
        return step(on_qualified(e), WalkAction::SkipChildren);
      },
      [&](SelectStmt& subquery) { return step(on_subquery(subquery), WalkAction::Continue); });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// A body's set operations nest through their left operands: the operations,
// outermost first, and the innermost body. Walking the operations from the
// back visits the operands left to right without recursing down the chain.
struct SetOperationChain {
  std::vector<CompoundSelect*> operations;
  SelectBody* innermost = nullptr;
};

inline SetOperationChain set_operation_chain(SelectBody& body) {
  SetOperationChain chain{{}, &body};
  while (auto* compound = chain.innermost->get_if<CompoundSelect>()) {
    chain.operations.push_back(compound);
    chain.innermost = compound->left.get();
  }
  return chain;
}

// Whether a rewrite of qualifiers can change the item's rendering: only
// qualified columns outside subqueries (which render as "?") show in it.
inline bool renders_a_qualifier(const Expr& expr) {
  bool found = false;
  walk_exprs(
      expr,
      [&](const Expr& e) {
        found = e.is<Expr::QualifiedColumn>();
        return found ? WalkAction::Stop : WalkAction::Continue;
      },
      WalkOptions{.enter_subqueries = false});
  return found;
}

// `rewrite(Expr&)` returns `Converted<void>`; wildcard items are skipped.
template <class Rewrite>
Converted<void> rewrite_select_items(std::vector<SelectColumn>& items, Rewrite&& rewrite) {
  for (SelectColumn& item : items) {
    auto* e = item.get_if<SelectColumn::ExprItem>();
    if (!e) continue;
    std::optional<std::string> before;
    if (!e->alias && renders_a_qualifier(e->expr)) before = expr_to_sql(e->expr);
    ROZ_CV_CHECK(rewrite(e->expr));
    if (before && expr_to_sql(e->expr) != *before) e->alias = std::move(before);
  }
  return {};
}

}  // namespace roz::sql
