// Read-only walks over expressions and the records around them, for the
// planner and the prepared-plan builder: the generic walk that meets every
// sub-expression, the search for statement parameters, the result type known
// from the node alone, and sameness by rendering.
//
// A walk meets every expression of a record exactly once, in pre-order and
// field order (left before right, a node before its children), subqueries
// included unless the options say otherwise. It works through an explicit
// stack: trees of any depth are walked in constant stack depth. None of the
// walks changes what it inspects or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "sql/stmt/statement.h"
#include "sql/types/data_type.h"

namespace roz::sql {

enum class WalkAction : std::uint8_t {
  Continue,
  // Do not visit the children of this node.
  SkipChildren,
  // End the whole walk.
  Stop,
};

struct WalkOptions {
  // When false, the SELECT of IN (SELECT ...), EXISTS, scalar subqueries and
  // ANY / ALL (SELECT ...) is not entered; the rest of those nodes is.
  bool enter_subqueries = true;
};

using ExprVisitFn = WalkAction (*)(void* context, const Expr& expr);

// Defined for every type of `ROZ_FOR_EACH_STMT_RECORD`.
template <class T>
void walk_exprs_erased(const T& root, void* context, ExprVisitFn visit, WalkOptions options);

// Calls `visit(const Expr&)` for every expression in `root`; `visit` returns
// a `WalkAction` or nothing (continue).
template <class T, class F>
void walk_exprs(const T& root, F&& visit, WalkOptions options = {}) {
  using V = std::remove_reference_t<F>;
  walk_exprs_erased(
      root, const_cast<void*>(static_cast<const void*>(&visit)),
      [](void* context, const Expr& e) -> WalkAction {
        V& v = *static_cast<V*>(context);
        if constexpr (std::is_void_v<decltype(v(e))>) {
          v(e);
          return WalkAction::Continue;
        } else {
          return v(e);
        }
      },
      options);
}

// Sets `flag` when the tree holds a `Parameter` anywhere, subqueries
// included; never clears it. A statement is searched when it is an INSERT,
// SELECT, UPDATE or DELETE (an EXPLAIN is looked through); other kinds hold
// no parameter.
void contains_parameter(const Expr& expr, bool& flag);
void contains_parameter(const SelectStmt& select, bool& flag);
void contains_parameter(const SelectBody& body, bool& flag);
void contains_parameter(const Statement& statement, bool& flag);

// `Integer`, `Real` or `Text` when the node alone fixes the result type: a
// cast to one of them, a call of a text function (HEX, TRIM, LOWER, UPPER,
// LTRIM, RTRIM, SUBSTR, CONCAT, TYPEOF, REPLACE, SUBSTRING), looking through
// COLLATE; absent otherwise, literals and columns included.
std::optional<DataType> simple_result_type(const Expr& expr);

// True when the two renderings are byte for byte the same.
bool exprs_render_equal(const Expr& a, const Expr& b);

}  // namespace roz::sql
