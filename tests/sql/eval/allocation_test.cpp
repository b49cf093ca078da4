// Evaluating an expression with a scalar result allocates nothing: operator
// new is counted while the evaluations run.
#include <string>

#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "support/allocation_probe.h"

namespace roz::sql {
namespace {

using namespace testing;

TEST(Allocation, ScalarEvaluationsAllocateNothing) {
  ColumnResolver resolver;
  resolver.add_column("t.a", Collation::Binary);
  resolver.add_column("t.s", Collation::NoCase);
  const Row row{Value::integer(7), Value::text("Abcdef")};
  EvalContext context;
  context.resolver = &resolver;
  context.row = row;

  std::vector<Expr> exprs;
  exprs.push_back(bin(bin(bin(col("a"), BinOp::Mul, i(2)), BinOp::Add, i(1)), BinOp::Gt, i(10)));
  exprs.push_back(bin(qcol("t", "s"), BinOp::Eq, t("ABCDEF")));  // collated comparison
  exprs.push_back(like(col("s"), t("a%f")));
  exprs.push_back(in_list(col("a"), list(i(1), i(2), i(7))));
  exprs.push_back(between(col("a"), i(1), r(9.5)));
  exprs.push_back(call("ABS", neg(col("a"))));
  exprs.push_back(call("LENGTH", col("s")));
  exprs.push_back(call("GREATEST", col("a"), i(3), null_()));
  exprs.push_back(coalesce(list(null_(), col("a"))));
  std::vector<std::pair<Expr, Expr>> arms;
  arms.emplace_back(bin(col("a"), BinOp::Lt, i(5)), t("small"));
  exprs.push_back(case_(std::nullopt, std::move(arms), t("large")));

  std::string results;
  for (std::size_t k = 0; k < exprs.size(); ++k) {
    test::allocation_probe::start();
    auto v = evaluate(exprs[k], context);
    test::allocation_probe::stop();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(test::allocation_probe::count.load(), 0) << "expression " << k;
    results += show(*v) + " ";
  }
  EXPECT_EQ(results, "TRUE TRUE TRUE TRUE TRUE 7 6 7 7 'large' ");
}

}  // namespace
}  // namespace roz::sql
