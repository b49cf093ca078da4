#include "sql/convert/function_call_conversion.h"

#include <vector>

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(FunctionCallConversion, NamesCountStarAndRewrites) {
  expect_expressions({
      {"pg_catalog.now()", R"x(Function { name: "PG_CATALOG.NOW" })x"},
      {"current_timestamp", R"x(Function { name: "CURRENT_TIMESTAMP" })x"},
      {"count(*)", "CountStar"},
      {"count()", "CountStar"},
      {"COUNT(*) FILTER (WHERE x > 0)",
       R"x(Function { name: "COUNT", filter: Some(BinaryOp { left: Column("x"), op: Gt, right: Literal(Integer(0)) }) })x"},
      {"count(DISTINCT a)", R"x(Function { name: "COUNT", args: [Column("a")], distinct: true })x"},
      {"iif(c, 1, 2)",
       R"x(Case { conditions: [(Column("c"), Literal(Integer(1)))], else_result: Some(Literal(Integer(2))) })x"},
      {"nullif(a, b)",
       R"x(Case { conditions: [(BinaryOp { left: Column("a"), op: Eq, right: Column("b") }, Literal(Null))], )x"
       R"x(else_result: Some(Column("a")) })x"},
      {"coalesce(a)", R"x(Coalesce([Column("a")]))x"},
      {"pg_catalog.coalesce(a)", R"x(Function { name: "PG_CATALOG.COALESCE", args: [Column("a")] })x"},
      {"iif(c, 1)", "parse error: IIF requires exactly three arguments"},
      {"nullif(a)", "parse error: NULLIF requires exactly two arguments"},
      {"coalesce()", "parse error: COALESCE requires at least one argument"},
  });
}

TEST(FunctionCallConversion, RefusedArgumentsAndClauses) {
  expect_expressions({
      {"count(*, 1)", "unsupported: wildcard must be the sole argument of COUNT, got COUNT"},
      {"sum(*)", "unsupported: wildcard must be the sole argument of COUNT, got SUM"},
      {"f(x => 1)", "unsupported: function arg type in F"},
      {"count(t.*)", "unsupported: qualified wildcard (table.*) as an argument of COUNT: name the columns"},
      {"f(SELECT 1)", "unsupported: subquery in function"},
      {"quantile(0.5)(x)", "unsupported: parametric functions"},
      {"string_agg(a, ',' ORDER BY a)", "unsupported: function argument ORDER BY"},
      {"array_agg(a LIMIT 2)", "unsupported: function argument LIMIT"},
      {"listagg(a ON OVERFLOW ERROR)", "unsupported: function argument ON OVERFLOW"},
      {"any_value(a HAVING MAX b)", "unsupported: function argument HAVING"},
      {"group_concat(a SEPARATOR ',')", "unsupported: function argument SEPARATOR"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", "unsupported: WITHIN GROUP"},
      {"json_agg(a NULL ON NULL)", "unsupported: function argument JSON NULL clause"},
      {"f(a RETURNING text)", "unsupported: function argument JSON RETURNING"},
      {"lag(a) IGNORE NULLS OVER (ORDER BY b)", "unsupported: function NULL treatment"},
      {"first_value(a) RESPECT NULLS", "unsupported: function NULL treatment"},
      {"lag(a RESPECT NULLS) OVER ()", "WindowFunction { name: \"LAG\", args: [Column(\"a\")], spec: WindowSpec {} }"},
      {"lag(a IGNORE NULLS) OVER ()", "unsupported: function argument NULL treatment"},
  });
}

TEST(FunctionCallConversion, CombinationChecksInOrder) {
  expect_expressions({
      {"count(DISTINCT a) OVER ()", "unsupported: DISTINCT window functions"},
      {"COUNT(DISTINCT *)", "unsupported: COUNT(DISTINCT *)"},
      {"lower(DISTINCT a)", "unsupported: DISTINCT on scalar expressions"},
      {"min(DISTINCT a, b)", "unsupported: DISTINCT on scalar expressions"},
      {"sum(a) FILTER (WHERE b) OVER ()", "unsupported: aggregate FILTER in window functions"},
      {"upper(a) FILTER (WHERE b)", "unsupported: FILTER on scalar functions"},
      {"sum(a) FILTER (WHERE sum(b) > 0)", "unsupported: aggregate or window functions in FILTER"},
      {"sum(a) FILTER (WHERE row_number() OVER () > 0)", "unsupported: aggregate or window functions in FILTER"},
      {"sum(a) FILTER (WHERE b IN (SELECT sum(c) FROM t))",
       R"x(Function { name: "SUM", args: [Column("a")], filter: Some(InSubquery { expr: Column("b"), subquery: )x"
       R"x(SelectStmt { columns: [Expr { expr: Function { name: "SUM", args: [Column("c")] } }], from: "t" } }) })x"},
  });
}

TEST(FunctionCallConversion, WindowSpecifications) {
  expect_expressions({
      {"row_number() OVER w", "unsupported: named windows"},
      {"row_number() OVER (w ORDER BY a)", "unsupported: named base windows"},
      {"sum(a) OVER (PARTITION BY g ORDER BY b DESC NULLS LAST ROWS BETWEEN 1 PRECEDING AND UNBOUNDED FOLLOWING)",
       R"x(WindowFunction { name: "SUM", args: [Column("a")], spec: WindowSpec { partition_by: [Column("g")], )x"
       R"x(order_by: [OrderByItem { expr: Column("b"), descending: true, nulls_first: Some(false) }], )x"
       R"x(frame: Some(WindowFrame { units: Rows, start: Preceding(Literal(Integer(1))), end: UnboundedFollowing }) } })x"},
      {"sum(a) OVER (RANGE 2 PRECEDING)",
       R"x(WindowFunction { name: "SUM", args: [Column("a")], spec: WindowSpec { )x"
       R"x(frame: Some(WindowFrame { units: Range, start: Preceding(Literal(Integer(2))), end: CurrentRow }) } })x"},
      {"count(*) OVER ()", R"x(WindowFunction { name: "COUNT", spec: WindowSpec {} })x"},
      // The partition is converted (and may fail) before the frame is looked at.
      {"sum(a) OVER (PARTITION BY x IS TRUE GROUPS 1 PRECEDING)", "unsupported: expression: x IS TRUE"},
      {"sum(a) OVER (PARTITION BY x GROUPS 1 PRECEDING)", "unsupported: GROUPS window frame"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
