#include "sql/stmt/expr_key.h"

#include <gtest/gtest.h>

#include "builders.h"
#include "sql/stmt/render.h"

namespace roz::sql {
namespace {

using namespace test;

bool same_key(const Expr& a, const Expr& b) { return ExprKey::eq(ExprKey::from_expr(a), ExprKey::from_expr(b)); }

Expr bin(Expr l, BinOp op, Expr r) { return Expr::binary(std::move(l), op, std::move(r)); }

TEST(ExprKey, KeysAndTheirRendering) {
  Expr count_distinct = Expr::Function{"count", list(col("x")), true, box(col("y"))};
  struct Case {
    Expr expr;
    const char* want;
  };
  Case cases[] = {
      {lit(1), R"~(Literal("Integer(1)"))~"},
      {Expr::qualified_column("T", "A"), R"(Column("a"))"},
      {std::move(count_distinct), R"(Function { name: "count", args: [Column("x")] })"},
      {bin(col("B"), BinOp::Add, col("a")), R"(BinaryOp { op: Add, operands: [Column("a"), Column("b")] })"},
      {bin(col("b"), BinOp::Sub, col("a")), R"(BinaryOp { op: Sub, operands: [Column("b"), Column("a")] })"},
      {Expr::unary(UnOp::Neg, col("a")), R"(UnaryOp { op: Neg, operand: Column("a") })"},
      {Expr::Cast{box(col("v")), DataType::vector(2)}, R"(Cast { expr: Column("v"), data_type: Vector { dim: 2 } })"},
      {Expr::Collate{box(col("a")), Collation::Rtrim}, R"(Collate { expr: Column("a"), collation: Rtrim })"},
      {param(2), R"~(Other("Parameter(2)"))~"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(ExprKey::from_expr(c.expr)), c.want);
}

TEST(ExprKey, Equality) {
  // Names fold, qualifiers drop, DISTINCT and FILTER do not count.
  EXPECT_TRUE(same_key(bin(col("a"), BinOp::Add, col("b")), bin(col("B"), BinOp::Add, col("A"))));
  EXPECT_TRUE(same_key(Expr::qualified_column("t", "a"), col("a")));
  EXPECT_TRUE(same_key(Expr::Function{"count", list(col("x")), true, {}}, Expr::function("COUNT", list(col("x")))));
  // Only +, *, AND and OR are put in order.
  for (BinOp op : {BinOp::Add, BinOp::Mul, BinOp::And, BinOp::Or}) {
    EXPECT_TRUE(same_key(bin(col("x"), op, lit(2)), bin(lit(2), op, col("x"))));
  }
  for (BinOp op : {BinOp::Sub, BinOp::Eq, BinOp::Lt, BinOp::Concat}) {
    EXPECT_FALSE(same_key(bin(col("a"), op, col("b")), bin(col("b"), op, col("a"))));
  }
  // No reassociation; a prefix orders first: "Column(\"a\")" before "Column(\"ab\")".
  EXPECT_FALSE(same_key(bin(bin(col("a"), BinOp::Add, col("b")), BinOp::Add, col("c")),
                        bin(col("a"), BinOp::Add, bin(col("b"), BinOp::Add, col("c")))));
  EXPECT_EQ(render(ExprKey::from_expr(bin(col("ab"), BinOp::Mul, col("a")))),
            R"(BinaryOp { op: Mul, operands: [Column("a"), Column("ab")] })");
  // Types compare with their dimension; other kinds by their whole rendering.
  EXPECT_FALSE(same_key(Expr::Cast{box(col("v")), DataType::vector(2)}, Expr::Cast{box(col("v")), DataType::vector(3)}));
  EXPECT_FALSE(same_key(Expr::Collate{box(col("a")), Collation::NoCase}, Expr::Collate{box(col("a")), Collation::Rtrim}));
  EXPECT_FALSE(same_key(param(1), param(2)));
  EXPECT_FALSE(same_key(lit(1), Expr::literal(Value::real(1.0))));
  EXPECT_FALSE(same_key(Expr::function("f", list(col("a"))), Expr::function("f", list(col("a"), col("b")))));
  EXPECT_FALSE(same_key(Expr::unary(UnOp::Neg, col("a")), Expr::unary(UnOp::Not, col("a"))));
}

TEST(ExprKey, CommutativeOperandsFollowTheirRenderings) {
  auto samples = [] {
    return list(lit(1), col("a"), Expr::function("f", list(col("a"))), Expr::binary(col("a"), BinOp::Sub, lit(1)),
                Expr::unary(UnOp::Neg, col("a")), Expr::Cast{box(col("a")), DataType(ValueKind::Text)},
                Expr::Collate{box(col("a")), Collation::NoCase}, param(1));
  };
  const std::vector<Expr> left = samples();
  const std::vector<Expr> right = samples();
  for (const Expr& a : left) {
    for (const Expr& b : right) {
      const ExprKey key = ExprKey::from_expr(bin(a.clone(), BinOp::Or, b.clone()));
      const auto& operands = key.as<ExprKey::BinaryOp>().operands;
      EXPECT_LE(render(*operands[0]), render(*operands[1])) << render(key);
    }
  }
}

TEST(ExprKey, ChainsOfAnyLength) {
  // Every level of the sum compares its operands; the renderings must not be
  // built for that, or a long chain would take quadratic time.
  const Expr left = operator_chain(kDeep, true);
  const Expr right = operator_chain(kDeep, false);
  const ExprKey a = ExprKey::from_expr(left);
  EXPECT_TRUE(ExprKey::eq(a, ExprKey::from_expr(left)));
  EXPECT_FALSE(ExprKey::eq(a, ExprKey::from_expr(right)));
}

}  // namespace
}  // namespace roz::sql
