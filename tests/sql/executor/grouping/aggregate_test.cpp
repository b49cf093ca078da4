#include "sql/executor/grouping/aggregate.h"

#include <gtest/gtest.h>

#include "sql/eval/evaluator.h"
#include "sql/executor/executor_fixture.h"
#include "sql/executor/grouping/group_by.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {
namespace {

using testing::column;
using testing::rows_of;
using testing::select_of;
using testing::show;

// One aggregate query without GROUP BY over a column v (binary) and a column
// s (NOCASE), one row per entry of `values` ("v, s").
std::string aggregate(const char* select_list, std::initializer_list<std::string_view> values) {
  const std::vector<ColumnDef> cols = testing::numbered({column("v"), column("s", Collation::NoCase)});
  SelectStmt stmt = select_of(std::string("SELECT ") + select_list + " FROM t");
  auto result = execute_group_by(rows_of(values), cols, stmt, nullptr, nullptr);
  if (!result) return "ERROR " + result.error().message();
  return show(result->rows);
}

TEST(Aggregate, FunctionsOverOneGroup) {
  struct Case {
    const char* select_list;
    std::initializer_list<std::string_view> rows;
    const char* result;
  };
  const Case cases[] = {
      {"COUNT(*), COUNT(v), SUM(v), AVG(v), MIN(v), MAX(v), JSON_AGG(v), JSONB_AGG(v), JSON_OBJECT_AGG(s, v)",
       {},
       "0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL"},
      {"SUM(v)", {"9223372036854775807, ''", "1, ''"}, "ERROR integer overflow"},
      {"SUM(v)", {"9223372036854775807, ''", "1, ''", "-1, ''"}, "9223372036854775807"},
      {"SUM(v), AVG(v)", {"1, ''", "2.5, ''"}, "3.5, 1.75"},
      {"AVG(v), AVG(v + 0)", {"2, ''", "2, ''"}, "2.0, 2.0"},
      {"avg(v), sum(v)", {"1, ''", "2, ''", "NULL, ''"}, "1.5, 3"},
      {"SUM(v), AVG(v)", {"INTERVAL '1 day', ''", "INTERVAL '2 days 1 hour', ''", "NULL, ''"},
       "3 days 01:00:00, 1 day 12:30:00"},
      {"SUM(v)", {"INTERVAL '1 day', ''", "1, ''"}, "ERROR type mismatch: expected INTERVAL, got INTEGER"},
      {"SUM(v)", {"1, ''", "INTERVAL '1 day', ''"}, "ERROR type mismatch: expected numeric, got INTERVAL"},
      {"AVG(v)", {"'x', ''"}, "ERROR type mismatch: expected numeric, got TEXT"},
      {"COUNT(DISTINCT v), SUM(DISTINCT v)", {"1, ''", "1.0, ''", "2, ''"}, "2, 3"},
      {"COUNT(DISTINCT s), MIN(s), MAX(s)", {"0, 'b'", "0, 'A'", "0, 'a'"}, "2, 'A', 'b'"},
      {"MIN(s COLLATE BINARY), COUNT(DISTINCT s COLLATE BINARY)", {"0, 'b'", "0, 'A'", "0, 'a'"}, "'A', 3"},
      {"COUNT(*) FILTER (WHERE v), COUNT(v) FILTER (WHERE s = 'x')",
       {"'no', 'x'", "NULL, 'x'", "0, 'y'", "1, 'X'", "true, ''"},
       "3, 2"},
      {"JSON_AGG(v), JSONB_AGG(v)", {"1, ''", "NULL, ''", "'x', ''"}, "[1,null,\"x\"], [1,null,\"x\"]"},
      {"JSON_OBJECT_AGG(s, v), JSONB_OBJECT_AGG(v, s)", {"1, 'b'", "2, 'a'", "3, 'b'"},
       "{\"a\":2,\"b\":3}, {\"1\":\"b\",\"2\":\"a\",\"3\":\"b\"}"},
      {"JSON_OBJECT_AGG(NULL, v), JSON_OBJECT_AGG(s, v) FILTER (WHERE v > 5)", {"1, 'b'"}, "{}, NULL"},
      {"JSON_OBJECT_AGG(DISTINCT s, v)", {"1, 'b'"}, "ERROR unsupported: DISTINCT not supported with JSON_OBJECT_AGG"},
      {"SUM(v, s)", {"1, 'b'"}, "ERROR unsupported: SUM with 2 args"},
      {"JSON_AGG(v / 2.0)", {"'inf'::real, ''"}, "ERROR invalid value: non-finite number"},
      // One failing row fails the call, whatever the other rows would decide.
      {"MIN(10 / v)", {"5, ''", "0, ''", "1, ''"}, "ERROR division by zero"},
      {"COUNT(*) + 1, SUM(v) * COUNT(v), v", {"2, ''", "3, ''"}, "3, 10, 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(aggregate(c.select_list, c.rows), c.result) << c.select_list;
}

TEST(Aggregate, SubstitutionLeavesSubqueriesAndWindowsAlone) {
  SelectStmt stmt = select_of(
      "SELECT COUNT(*) + (SELECT COUNT(*) FROM u), SUM(v) OVER (), CASE WHEN MAX(v) > 1 THEN 'big' END FROM t");
  const ColumnResolver resolver(std::vector<ColumnDef>{column("v")});
  std::vector<Row> rows = rows_of({"1", "2"});
  std::vector<const Row*> group = {&rows[0], &rows[1]};
  std::vector<Expr> rewritten;
  for (const SelectColumn& item : stmt.columns) {
    auto e = substitute_aggregates(item.as<SelectColumn::ExprItem>().expr, resolver, group, nullptr, nullptr);
    ASSERT_TRUE(e);
    rewritten.push_back(std::move(*e));
  }
  // The subquery keeps its own COUNT(*); the window call keeps its SUM.
  EXPECT_EQ(rewritten[0].as<Expr::BinaryOp>().left->as<Expr::Literal>().value.as_integer(), 2);
  EXPECT_TRUE(rewritten[0].as<Expr::BinaryOp>().right->is<Expr::ScalarSubquery>());
  EXPECT_TRUE(exprs_render_equal(rewritten[1], stmt.columns[1].as<SelectColumn::ExprItem>().expr));
  auto big = evaluate(rewritten[2], EvalContext{});
  ASSERT_TRUE(big);
  EXPECT_EQ(show(*big), "'big'");
}

}  // namespace
}  // namespace roz::sql
