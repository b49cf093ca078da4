#include "sql/stmt/walkers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sample_records.h"
#include "sql/stmt/render.h"

namespace roz::sql {
namespace {

using namespace test;

// Counts every visit and, per parameter number, how often it was met.
struct Counter {
  std::uint64_t visits = 0;
  std::map<std::uint64_t, int> parameters;

  template <class T>
  void walk(const T& root, WalkOptions options = {}) {
    walk_exprs(
        root,
        [this](const Expr& e) {
          ++visits;
          if (const auto* p = e.get_if<Expr::Parameter>()) ++parameters[p->number];
        },
        options);
  }

  // Every parameter 1..n met exactly once.
  void expect_each_once(std::uint64_t n) const {
    EXPECT_EQ(parameters.size(), n);
    for (const auto& [number, times] : parameters) {
      EXPECT_EQ(times, 1) << "parameter " << number;
      EXPECT_GE(number, 1u);
      EXPECT_LE(number, n);
    }
  }
};

TEST(Walkers, EveryExpressionOfEveryKindIsMetOnce) {
  Sampler sampler;
  const std::vector<Expr> exprs = sampler.every_expr_kind();
  for (std::size_t k = 0; k < kExprKindCount; ++k) EXPECT_EQ(static_cast<std::size_t>(exprs[k].kind()), k);
  Counter counter;
  for (const Expr& e : exprs) counter.walk(e);
  counter.expect_each_once(sampler.parameters());
  EXPECT_EQ(counter.visits, sampler.nodes());
}

TEST(Walkers, EveryExpressionOfEveryStatementKindIsMetOnce) {
  Sampler sampler;
  const std::vector<Statement> statements = sampler.every_statement_kind();
  ASSERT_EQ(statements.size(), kStatementKindCount);
  Counter counter;
  for (const Statement& s : statements) counter.walk(s);
  counter.expect_each_once(sampler.parameters());
  EXPECT_EQ(counter.visits, sampler.nodes());
}

TEST(Walkers, VisitsInPreOrderAndFieldOrder) {
  // ($1 + $2) * -$3 BETWEEN $4 AND $5
  Expr e = Expr::Between{box(Expr::binary(Expr::binary(param(1), BinOp::Add, param(2)), BinOp::Mul,
                                          Expr::unary(UnOp::Neg, param(3)))),
                         box(param(4)), box(param(5)), false};
  std::vector<std::string> seen;
  walk_exprs(e, [&seen](const Expr& x) { seen.emplace_back(Expr::kKindNames[x.node.index()]); });
  const std::vector<std::string> want = {"Between", "BinaryOp",  "BinaryOp",  "Parameter", "Parameter",
                                         "UnaryOp", "Parameter", "Parameter", "Parameter"};
  EXPECT_EQ(seen, want);
}

TEST(Walkers, SubqueriesCanBeLeftOut) {
  Sampler sampler;
  const std::vector<Expr> exprs = sampler.every_expr_kind();
  Counter all;
  Counter outside;
  for (const Expr& e : exprs) {
    all.walk(e);
    outside.walk(e, WalkOptions{.enter_subqueries = false});
  }
  // Left out: the SELECTs of IN, EXISTS, the scalar subquery and the
  // ANY/ALL subquery; kept: the tested operands and the ANY array.
  const auto& in = exprs[static_cast<std::size_t>(ExprKind::InSubquery)].as<Expr::InSubquery>();
  const auto& any = exprs.back().as<Expr::Quantified>();
  EXPECT_EQ(outside.parameters.count(in.expr->as<Expr::Parameter>().number), 1u);
  EXPECT_EQ(outside.parameters.count(any.right.as<Expr>().as<Expr::Parameter>().number), 1u);
  Counter in_subqueries;
  for (ExprKind k : {ExprKind::InSubquery, ExprKind::Exists, ExprKind::ScalarSubquery}) {
    const Expr& e = exprs[static_cast<std::size_t>(k)];
    if (const auto* s = e.get_if<Expr::InSubquery>()) in_subqueries.walk(*s->subquery);
    if (const auto* s = e.get_if<Expr::Exists>()) in_subqueries.walk(*s->subquery);
    if (const auto* s = e.get_if<Expr::ScalarSubquery>()) in_subqueries.walk(*s->subquery);
  }
  in_subqueries.walk(exprs[exprs.size() - 2].as<Expr::Quantified>().right.as<SelectStmt>());
  EXPECT_EQ(outside.visits + in_subqueries.visits, all.visits);
  for (const auto& [number, times] : in_subqueries.parameters) EXPECT_EQ(outside.parameters.count(number), 0u);
}

TEST(Walkers, SkipChildrenAndStop) {
  const Expr e = Expr::binary(Expr::binary(param(1), BinOp::Add, param(2)), BinOp::Mul, param(3));
  int visits = 0;
  walk_exprs(e, [&visits](const Expr& x) {
    ++visits;
    return x.is<Expr::BinaryOp>() && x.as<Expr::BinaryOp>().op == BinOp::Add ? WalkAction::SkipChildren
                                                                              : WalkAction::Continue;
  });
  EXPECT_EQ(visits, 3);  // the product, the skipped sum, $3
  visits = 0;
  walk_exprs(e, [&visits](const Expr& x) {
    ++visits;
    return x.is<Expr::Parameter>() ? WalkAction::Stop : WalkAction::Continue;
  });
  EXPECT_EQ(visits, 3);  // the product, the sum, $1
}

TEST(Walkers, ChainsOfAnyLengthAreWalkedWithoutRecursion) {
  for (bool left_deep : {true, false}) {
    Counter counter;
    counter.walk(operator_chain(kDeep, left_deep));
    EXPECT_EQ(counter.visits, 2 * kDeep - 1);
    counter.expect_each_once(kDeep);
  }
  Counter unions;
  unions.walk(union_chain(kDeep / 4));
  unions.expect_each_once(kDeep / 4);
}

TEST(Walkers, ParameterSearch) {
  auto search = [](const auto& record) {
    bool flag = false;
    contains_parameter(record, flag);
    return flag;
  };
  const Expr gt = Expr::binary(col("x"), BinOp::Gt, param(1));
  SelectStmt where_param = select_of(lit(1), "t");
  where_param.where_clause = Expr::binary(col("a"), BinOp::Eq, param(2));
  const Expr exists = Expr::Exists{Box<SelectStmt>(std::move(where_param)), false};
  const Expr no_param = Expr::function("f", list(col("a"), lit(1)));

  InsertStmt returning_only;
  returning_only.table = "t";
  std::vector<std::vector<Expr>> rows;
  rows.push_back(list(lit(1)));
  returning_only.source = InsertSource::Values{std::move(rows)};
  returning_only.returning = std::vector<SelectColumn>{};
  returning_only.returning->push_back(item(param(1)));
  const Statement explained = Statement::Explain{Box<Statement>(Statement(std::move(returning_only))), false};

  CreateTableStmt with_default;
  with_default.columns.push_back(ColumnSpec{});
  with_default.columns.back().default_expr = param(1);

  EXPECT_TRUE(search(gt));
  EXPECT_TRUE(search(exists));
  EXPECT_FALSE(search(no_param));
  EXPECT_TRUE(search(explained));
  EXPECT_FALSE(search(Statement(std::move(with_default))));  // only queries and DML are searched
  EXPECT_TRUE(search(union_chain(3)));
  EXPECT_FALSE(search(select_of(lit(1))));

  bool flag = true;
  contains_parameter(no_param, flag);
  EXPECT_TRUE(flag);  // never cleared
}

TEST(Walkers, SimpleResultType) {
  auto cast = [](ValueKind k) { return Expr(Expr::Cast{box(col("a")), DataType(k)}); };
  auto collate = [](Expr e) { return Expr(Expr::Collate{box(std::move(e)), Collation::NoCase}); };
  struct Case {
    Expr expr;
    std::optional<DataType> want;
  };
  Case cases[] = {
      {cast(ValueKind::Text), DataType(ValueKind::Text)},
      {cast(ValueKind::Integer), DataType(ValueKind::Integer)},
      {cast(ValueKind::Real), DataType(ValueKind::Real)},
      {cast(ValueKind::Boolean), std::nullopt},
      {col("a"), std::nullopt},
      {lit(1), std::nullopt},
      {collate(Expr::function("lower", list(col("a")))), DataType(ValueKind::Text)},
      {Expr::function("SubString", list(col("a"), lit(1))), DataType(ValueKind::Text)},
      {Expr::function("length", list(col("a"))), std::nullopt},
      {collate(collate(cast(ValueKind::Integer))), DataType(ValueKind::Integer)},
  };
  for (const Case& c : cases) EXPECT_EQ(simple_result_type(c.expr), c.want) << render(c.expr);
}

TEST(Walkers, RenderEquality) {
  EXPECT_TRUE(exprs_render_equal(Expr::function("lower", list(col("a"))), Expr::function("lower", list(col("a")))));
  EXPECT_FALSE(exprs_render_equal(Expr::function("lower", list(col("a"))), Expr::function("LOWER", list(col("a")))));
  EXPECT_FALSE(exprs_render_equal(col("a"), Expr::qualified_column("t", "a")));
  EXPECT_FALSE(exprs_render_equal(lit(1), Expr::literal(Value::real(1.0))));
  EXPECT_TRUE(exprs_render_equal(operator_chain(kDeep), operator_chain(kDeep)));
  EXPECT_FALSE(exprs_render_equal(operator_chain(kDeep), operator_chain(kDeep - 1)));
}

}  // namespace
}  // namespace roz::sql
