#include "sql/stmt/expr_to_sql.h"

#include <string>

#include <gtest/gtest.h>

namespace roz::sql {
namespace {

Expr col(const char* n) { return Expr::column(n); }
Expr bin(Expr l, BinOp op, Expr r) { return Expr::binary(std::move(l), op, std::move(r)); }

TEST(ExprToSql, RendersTheKindsItKnowsAndQuestionMarksTheRest) {
  std::vector<Expr> x;
  x.push_back(col("x"));
  Expr count_distinct = Expr::Function{"count", std::move(x), true, {}};
  Expr count_upper = Expr::Function{"COUNT", {}, false, {}};
  Expr count_lower = Expr::Function{"count", {}, false, {}};
  std::vector<Expr> sum_args;
  sum_args.push_back(col("x"));
  Expr sum_filter = Expr::Function{"sum", std::move(sum_args), false,
                                   OptBox<Expr>(Box<Expr>(bin(col("x"), BinOp::Gt, Expr::literal(Value::integer(0)))))};
  Expr window = Expr::WindowFunction{"row_number", {}, WindowSpec{}};
  Expr qualified = Expr::qualified_column("t", "a");

  struct Case {
    const Expr* expr;
    const char* text;
  };
  Expr grouped = bin(bin(col("a"), BinOp::Add, col("b")), BinOp::Mul, col("c"));
  Expr ungrouped = bin(col("a"), BinOp::Add, bin(col("b"), BinOp::Mul, col("c")));
  Expr text = Expr::literal(Value::text("it's"));
  Expr null = Expr::literal(Value::null());
  Expr neg = Expr::unary(UnOp::Not, col("a"));
  Expr param = Expr::parameter(1);
  Expr star = Expr::CountStar{};
  const Case cases[] = {
      {&grouped, "a + b * c"},
      {&ungrouped, "a + b * c"},
      {&count_distinct, "count(DISTINCT x)"},
      {&count_upper, "COUNT(*)"},
      {&count_lower, "count()"},
      {&sum_filter, "sum(x) FILTER (WHERE x > 0)"},
      {&window, "row_number()"},
      {&qualified, "t.a"},
      {&text, "it's"},
      {&null, "NULL"},
      {&neg, "?"},
      {&param, "?"},
      {&star, "COUNT(*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_to_sql(*c.expr), c.text);
}

TEST(ExprToSql, OperatorTexts) {
  const char* texts[] = {"+", "-", "*", "/", "%", "=", "<>", "<", ">", "<=", ">=", "AND", "OR", "||", "->",
                         "->>", "#>", "#>>", "@>", "<@", "?", "?|", "?&", "#-", "@?", "@@", "@?_tz", "@@_tz",
                         "<->", "<#>", "<=>"};
  static_assert(std::size(texts) == kBinOpCount);
  for (std::size_t i = 0; i < kBinOpCount; ++i) {
    EXPECT_EQ(expr_to_sql(bin(col("a"), static_cast<BinOp>(i), col("b"))), std::string("a ") + texts[i] + " b");
  }
}

TEST(ExprToSql, LongChainsWithoutRecursion) {
  Expr e = col("a");
  for (int i = 0; i < 100000; ++i) e = bin(std::move(e), BinOp::Or, col("a"));
  std::string text = expr_to_sql(e);
  EXPECT_EQ(text.size(), 1 + 100000 * 5u);
  EXPECT_TRUE(text.starts_with("a OR a OR a"));
}

}  // namespace
}  // namespace roz::sql
