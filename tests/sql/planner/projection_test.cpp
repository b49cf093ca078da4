#include "sql/planner/projection.h"

#include <gtest/gtest.h>

#include "sql/planner/planner_test_util.h"

namespace roz::sql {
namespace {

using namespace testing;

std::string shape_of(const std::optional<Projection>& p) {
  if (!p) return "none";
  auto plan_text = [](const std::optional<RowDecodePlan>& plan) {
    if (!plan) return std::string();
    std::string out = " plan {";
    for (std::size_t i = 0; i < plan->needed.size(); ++i) out += (i ? "," : "") + std::to_string(plan->needed[i]);
    return out + "}";
  };
  if (const auto* id = std::get_if<Projection::Identity>(&p->node)) return "Identity" + plan_text(id->decode_plan);
  if (const auto* c = std::get_if<Projection::Columns>(&p->node)) {
    std::string out = "Columns [";
    for (std::size_t i = 0; i < c->positions.size(); ++i) out += (i ? "," : "") + std::to_string(c->positions[i]);
    return out + "]" + plan_text(c->decode_plan);
  }
  const auto& e = std::get<Projection::Expressions>(p->node);
  return "Expressions " + std::to_string(e.exprs.size()) + plan_text(e.decode_plan);
}

TEST(Projection, CompilesColumnListsAndSimpleExpressions) {
  const TableSchema t = table_of("t", {column("a", ValueKind::Integer), column("b", ValueKind::Integer),
                                       column("c", ValueKind::Text)},
                                 {0});
  const TableSchema virtual_t =
      table_of("v", {column("a", ValueKind::Integer), generated(column("d", ValueKind::Integer), "a * 2")}, {0});
  struct Case {
    const TableSchema* table;
    const char* select;
    const char* shape;
  };
  const Case cases[] = {
      {&t, "SELECT * FROM t", "Identity"},
      {&t, "SELECT a, B, t.c FROM t", "Identity"},
      {&t, "SELECT c, a FROM t", "Columns [2,0] plan {0,2}"},
      {&t, "SELECT a, a FROM t", "Columns [0,0] plan {0}"},
      {&t, "SELECT *, a FROM t", "Columns [0,1,2,0]"},
      {&t, "SELECT a + 1, CASE WHEN b IS NULL THEN 0 ELSE b END FROM t", "Expressions 2 plan {0,1}"},
      {&t, "SELECT a IN (1, 2), b BETWEEN 1 AND 2, coalesce(a, b), NOT (a = 1) FROM t", "Expressions 4 plan {0,1}"},
      {&t, "SELECT upper(c) FROM t", "none"},
      {&t, "SELECT CAST(a AS TEXT) FROM t", "none"},
      {&t, "SELECT c LIKE 'x%' FROM t", "none"},
      {&t, "SELECT a + $1 FROM t", "none"},
      {&t, "SELECT *, a + 1 FROM t", "none"},
      {&t, "SELECT missing FROM t", "Expressions 1 plan {}"},
      {&virtual_t, "SELECT * FROM v", "Identity plan {0,1}"},
      {&virtual_t, "SELECT d FROM v", "Columns [1] plan {0,1}"},
  };
  for (const Case& c : cases) {
    const SelectStmt select = select_of(c.select);
    EXPECT_EQ(shape_of(compile_projection(select.columns, *c.table, nullptr)), c.shape) << c.select;
  }
  const json::CancelFlag cancelled{true};
  EXPECT_EQ(shape_of(compile_projection(select_of("SELECT a FROM t").columns, t, &cancelled)), "none");
}

TEST(Projection, OutputNamesAndStatementDecodePlans) {
  const TableSchema plain = table_of("t", {column("a", ValueKind::Integer), column("b", ValueKind::Integer),
                                           column("c", ValueKind::Integer)},
                                     {0});
  EXPECT_EQ(output_column_names(select_of("SELECT a AS x, b + 1, * FROM t").columns, plain.columns()),
            (std::vector<std::string>{"x", "b + 1", "a", "b", "c"}));
  EXPECT_FALSE(select_decode_plan(plain, select_of("SELECT a FROM t"), nullptr)->has_value());
  const TableSchema defaulted =
      table_of("d", {column("a", ValueKind::Integer), column("b", ValueKind::Integer),
                     with_default(column("c", ValueKind::Integer), "7"), column("e", ValueKind::Integer)},
               {0});
  auto plan = select_decode_plan(
      defaulted, select_of("SELECT b FROM d WHERE c > 1 GROUP BY b HAVING count(*) > 0 ORDER BY 1, e"), nullptr);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_EQ((*plan)->needed, (std::vector<std::size_t>{1, 2, 3}));
  const json::CancelFlag cancelled{true};
  EXPECT_TRUE(select_decode_plan(defaulted, select_of("SELECT b FROM d"), &cancelled).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql
