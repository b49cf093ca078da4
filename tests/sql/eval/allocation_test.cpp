// Evaluating an expression with a scalar result allocates nothing: operator
// new is counted while the evaluations run.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "eval_test_util.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is the matching
// release; the compiler cannot see through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
    g_allocations = 0;
    g_counting = true;
    auto v = evaluate(exprs[k], context);
    g_counting = false;
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(g_allocations.load(), 0) << "expression " << k;
    results += show(*v) + " ";
  }
  EXPECT_EQ(results, "TRUE TRUE TRUE TRUE TRUE 7 6 7 7 'large' ");
}

}  // namespace
}  // namespace roz::sql
