// Visiting the top-level expressions of a SELECT level, a query body or a
// statement.
//
// The visitor is called once for each expression the level holds directly
// (a WHERE condition, a select item, a join's ON, ...), never for their
// sub-expressions: the visitor descends into an expression itself and calls
// back here for the subqueries it meets. It keeps its own state; every
// expression is visited whatever it finds. Chains of set operations are
// walked with a loop, so their length does not matter.
//
// Order, one SELECT level: the FROM derived table's query (its common table
// expressions, then its body), the FROM table function's arguments, the
// source of a FROM JSON_TABLE, the select list's expression items, for each
// join its derived table's query, its table function's arguments and its ON
// condition, then WHERE, the ORDER BY expressions, LIMIT, OFFSET, GROUP BY
// and HAVING. A set operation: its left operand, its right operand, its
// ORDER BY expressions, LIMIT and OFFSET. Statements: EXPLAIN is looked
// through; INSERT visits RETURNING, then its source (a query's common table
// expressions and body, or every VALUES expression), then the DO UPDATE
// values and WHERE; SELECT its common table expressions, then its body;
// UPDATE RETURNING, the assignment values, WHERE; DELETE RETURNING, WHERE.
#pragma once

#include <type_traits>

#include "sql/stmt/statement.h"

namespace roz::sql {

struct ExprVisitor {
  void* context;
  void (*visit)(void* context, const Expr& expr);
  void operator()(const Expr& e) const { visit(context, e); }
};

void visit_query_exprs(const SelectStmt& query, ExprVisitor visitor);
void visit_query_body_exprs(const SelectBody& body, ExprVisitor visitor);
void visit_statement_exprs(const Statement& statement, ExprVisitor visitor);

// Whether a query body modifies data: an INSERT, UPDATE or DELETE body, or a
// set operation with one among its operands (the left one looked at first).
// Decides whether a query needs the write transaction.
bool contains_dml(const SelectBody& body);

// The same with any callable `void(const Expr&)`.
template <class F>
ExprVisitor make_expr_visitor(F& f) {
  return ExprVisitor{static_cast<void*>(std::addressof(f)),
                     [](void* context, const Expr& e) { (*static_cast<F*>(context))(e); }};
}
template <class T, class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ExprVisitor>)
void visit_exprs_of(const T& root, F&& f) {
  ExprVisitor v = make_expr_visitor(f);
  if constexpr (std::is_same_v<T, SelectStmt>) visit_query_exprs(root, v);
  else if constexpr (std::is_same_v<T, SelectBody>) visit_query_body_exprs(root, v);
  else visit_statement_exprs(root, v);
}

}  // namespace roz::sql
