// Builders of expression trees and a compact spelling of results, for the
// evaluator's tables of cases.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/eval/evaluator.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/expr.h"
#include "sql/types/display.h"

namespace roz::sql::testing {

inline Expr lit(Value v) { return Expr::literal(std::move(v)); }
inline Expr i(std::int64_t v) { return lit(Value::integer(v)); }
inline Expr r(double v) { return lit(Value::real(v)); }
inline Expr t(std::string_view v) { return lit(Value::text(v)); }
inline Expr b(bool v) { return lit(Value::boolean(v)); }
inline Expr null_() { return lit(Value::null()); }
inline Expr col(std::string name) { return Expr::column(std::move(name)); }
inline Expr qcol(std::string table, std::string column) {
  return Expr::qualified_column(std::move(table), std::move(column));
}
inline Expr bin(Expr l, BinOp op, Expr r) { return Expr::binary(std::move(l), op, std::move(r)); }
inline Expr not_(Expr e) { return Expr::unary(UnOp::Not, std::move(e)); }
inline Expr neg(Expr e) { return Expr::unary(UnOp::Neg, std::move(e)); }
inline Expr cast(Expr e, DataType type) { return Expr::Cast{Box<Expr>(std::move(e)), type}; }
inline Expr collate(Expr e, Collation c) { return Expr::Collate{Box<Expr>(std::move(e)), c}; }
inline Expr param(std::uint64_t n) { return Expr::parameter(n); }

template <class... A>
std::vector<Expr> list(A&&... items) {
  std::vector<Expr> out;
  (out.push_back(std::forward<A>(items)), ...);
  return out;
}
template <class... A>
Expr call(std::string name, A&&... args) {
  return Expr::function(std::move(name), list(std::forward<A>(args)...));
}
template <class... A>
Expr array(A&&... items) {
  return Expr::ArrayLiteral{list(std::forward<A>(items)...)};
}
inline Expr in_list(Expr x, std::vector<Expr> items, bool negated = false) {
  return Expr::InList{Box<Expr>(std::move(x)), std::move(items), negated};
}
inline Expr between(Expr x, Expr low, Expr high, bool negated = false) {
  return Expr::Between{Box<Expr>(std::move(x)), Box<Expr>(std::move(low)), Box<Expr>(std::move(high)), negated};
}
inline Expr like(Expr x, Expr pattern, std::optional<Expr> escape = std::nullopt, bool negated = false) {
  OptBox<Expr> e;
  if (escape) e = Box<Expr>(std::move(*escape));
  return Expr::Like{Box<Expr>(std::move(x)), Box<Expr>(std::move(pattern)), std::move(e), negated};
}
inline Expr quantified(Expr left, BinOp op, Quantifier q, Expr right) {
  return Expr::Quantified{Box<Expr>(std::move(left)), op, q, Expr::QuantifiedRight{Box<Expr>(std::move(right))}};
}
inline Expr distinct_from(Expr l, Expr r, bool negated = false) {
  return Expr::IsDistinctFrom{Box<Expr>(std::move(l)), Box<Expr>(std::move(r)), negated};
}
inline Expr coalesce(std::vector<Expr> items) { return Expr::Coalesce{std::move(items)}; }
inline Expr is_null(Expr e) { return Expr::IsNull{Box<Expr>(std::move(e))}; }
inline Expr is_not_null(Expr e) { return Expr::IsNotNull{Box<Expr>(std::move(e))}; }

// CASE [operand] WHEN w THEN t ... [ELSE e] END.
inline Expr case_(std::optional<Expr> operand, std::vector<std::pair<Expr, Expr>> arms,
                  std::optional<Expr> otherwise = std::nullopt) {
  Expr::Case c;
  if (operand) c.operand = Box<Expr>(std::move(*operand));
  for (auto& [w, th] : arms) c.conditions.push_back(Expr::CaseBranch{std::move(w), std::move(th)});
  if (otherwise) c.else_result = Box<Expr>(std::move(*otherwise));
  return c;
}

// NULL, TRUE, FALSE, 1 (integer), 1.0 (real), 'x' (text), ERR message, and
// KIND(display) for the other kinds.
inline std::string show(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Boolean: return v.as_boolean() ? "TRUE" : "FALSE";
    case ValueKind::Integer:
    case ValueKind::Real: return format_value(v);
    case ValueKind::Text: return "'" + std::string(v.as_text()) + "'";
    default: return std::string(sql_type_name(v.kind())) + "(" + format_value(v) + ")";
  }
}
inline std::string show(const std::expected<Value, SqlError>& r) {
  if (!r) return "ERR " + r.error().message();
  return show(*r);
}

// An evaluation with no row, no parameters and no session zone.
inline std::string eval_show(const Expr& e) {
  EvalContext context;
  return show(evaluate(e, context));
}

}  // namespace roz::sql::testing
