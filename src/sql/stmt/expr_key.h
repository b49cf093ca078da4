// The canonical key of an expression: the planner's notion of "the same
// expression up to harmless differences" when it matches a WHERE condition
// against an index built on an expression.
//
// Column references keep only the lower-cased column name (the qualifier is
// dropped), function names are lower-cased and lose DISTINCT and FILTER, and
// the two operands of +, *, AND and OR are put in the order of their
// renderings (byte by byte, a prefix first). Nothing else is normalised: no
// constant folding, no reassociation. Literals keep the rendering of their
// value; every other kind keeps the rendering of the whole expression.
// Building, comparing and destroying keys use no recursion, so keys of
// operator chains of any length are safe.
#pragma once

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "sql/stmt/expr.h"
#include "sql/stmt/record_traits.h"

namespace roz::sql {

struct ExprKey : SumAccess<ExprKey> {
  struct Literal {
    std::string text;
    ROZ_KIND_TUPLE(text);
  };
  struct Column {
    std::string name;
    ROZ_KIND_TUPLE(name);
  };
  struct Function {
    std::string name;
    std::vector<ExprKey> args;
    ROZ_KIND(name, args);
  };
  struct BinaryOp {
    BinOp op = BinOp::Add;
    std::array<Box<ExprKey>, 2> operands;
    ROZ_KIND(op, operands);
  };
  struct UnaryOp {
    UnOp op = UnOp::Neg;
    Box<ExprKey> operand;
    ROZ_KIND(op, operand);
  };
  struct Cast {
    Box<ExprKey> expr;
    DataType data_type;
    ROZ_KIND(expr, data_type);
  };
  struct Collate {
    Box<ExprKey> expr;
    Collation collation = Collation::Binary;
    ROZ_KIND(expr, collation);
  };
  struct Other {
    std::string text;
    ROZ_KIND_TUPLE(text);
  };
  using Node = std::variant<Literal, Column, Function, BinaryOp, UnaryOp, Cast, Collate, Other>;
  Node node;
  ROZ_SUM(Literal, Column, Function, BinaryOp, UnaryOp, Cast, Collate, Other);
  ROZ_SUM_CONSTRUCTORS(ExprKey);

  static ExprKey from_expr(const Expr& expr);
  // Same kind and equal parts; a cast's type compares with its dimension.
  static bool eq(const ExprKey& a, const ExprKey& b);
};

}  // namespace roz::sql
