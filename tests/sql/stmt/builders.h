// Short builders of expressions and records for the record tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sql/stmt/statement.h"

namespace roz::sql::test {

inline Expr lit(std::int64_t n) { return Expr::literal(Value::integer(n)); }
inline Expr text_lit(std::string_view s) { return Expr::literal(Value::text(s)); }
inline Expr col(std::string name) { return Expr::column(std::move(name)); }
inline Expr param(std::uint64_t n) { return Expr::parameter(n); }
inline Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }

template <class... E>
std::vector<Expr> list(E&&... items) {
  std::vector<Expr> out;
  (out.push_back(std::forward<E>(items)), ...);
  return out;
}

inline SelectColumn item(Expr e) { return SelectColumn::ExprItem{std::move(e), std::nullopt}; }

// SELECT <e> [FROM from].
inline SelectStmt select_of(Expr e, std::string from = "") {
  SelectStmt s;
  s.columns.push_back(item(std::move(e)));
  s.from = std::move(from);
  return s;
}

inline SelectQuery query_of(SelectStmt s) {
  SelectQuery q;
  q.body = SelectBody(std::move(s));
  return q;
}

// The rendering of `SelectStmt` fields after `columns`, for a block with no
// FROM clause and nothing else.
inline const std::string kBareSelectTail =
    "from: \"\", from_alias: None, from_subquery: None, from_args: None, from_json_table: None, joins: [], "
    "distinct: false, where_clause: None, order_by: [], limit: None, offset: None, group_by: [], having: None }";

// The rendering of `select_of(lit(n))`.
inline std::string bare_select_text(std::int64_t n) {
  return "SelectStmt { columns: [Expr { expr: Literal(Integer(" + std::to_string(n) + ")), alias: None }], " +
         kBareSelectTail;
}

}  // namespace roz::sql::test

namespace roz::sql::test {

// $1 + $2 + ... + $n, grouped to the left as a parser groups it, or to the
// right: a tree as deep as it is long.
inline Expr operator_chain(std::uint64_t n, bool left_deep = true) {
  Expr e = param(left_deep ? 1 : n);
  for (std::uint64_t i = 2; i <= n; ++i) {
    e = left_deep ? Expr::binary(std::move(e), BinOp::Add, param(i))
                  : Expr::binary(param(n + 1 - i), BinOp::Add, std::move(e));
  }
  return e;
}

// SELECT $1 UNION SELECT $2 UNION ... (n blocks), grouped to the left.
inline SelectBody union_chain(std::uint64_t n) {
  SelectBody body(select_of(param(1)));
  for (std::uint64_t i = 2; i <= n; ++i) {
    body = SelectBody(CompoundSelect{SetOperator::Union, false, Box<SelectBody>(std::move(body)),
                                     Box<SelectBody>(SelectBody(select_of(param(i)))), {}, std::nullopt,
                                     std::nullopt});
  }
  return body;
}

// A tree deeper than any recursive walk could survive.
inline constexpr std::uint64_t kDeep = 100'000;

}  // namespace roz::sql::test
