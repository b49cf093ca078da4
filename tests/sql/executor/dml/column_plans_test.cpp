// The column plans of the UPDATE row rewrite: which stored columns the SET
// expressions and the STORED generated columns read, and what makes the
// rewrite decline.
#include "sql/executor/dml/column_plans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/frontend/parse_statement.h"
#include "sql/schema/schema_builders.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;

// t(id INTEGER PRIMARY KEY, x, y, z INTEGER, g STORED (x * 2 + 1),
//   h STORED (y + z), v VIRTUAL (x + 1)): column position p has slot p - 1.
TableSchema table() {
  std::vector<ColumnDef> columns = {column("id", kInt, false),
                                    column("x", kInt),
                                    column("y", kInt),
                                    column("z", kInt),
                                    generated(column("g", kInt), "x * 2 + 1", GeneratedKind::Stored),
                                    generated(column("h", kInt), "y + z", GeneratedKind::Stored),
                                    generated(column("v", kInt), "x + 1")};
  return table_of("t", std::move(columns), {0});
}

Statement update_setting(const std::string& set) {
  auto stmt = parse_statement("UPDATE t SET " + set, false);
  EXPECT_TRUE(stmt.has_value()) << set;
  return std::move(*stmt);
}

// "position:slot ..." or "declined".
std::string shown(const std::optional<ColumnDecodePlan>& plan) {
  if (!plan) return "declined";
  std::string out;
  for (const ColumnSlot& c : *plan) out += (out.empty() ? "" : " ") + std::to_string(c.position) + ":" + std::to_string(c.slot);
  return out;
}

TEST(ColumnPlans, AssignmentReads) {
  const TableSchema t = table();
  struct Case {
    const char* set;
    std::vector<std::size_t> assigned;
    const char* plan;
  };
  for (const Case& c : {
           Case{"x = y + 1", {1}, "2:1"},
           Case{"x = x + 1", {1}, ""},                   // the caller reads x itself
           Case{"x = id + Y + y", {1}, "2:1"},           // no key column, no repeat
           Case{"x = g, y = CASE WHEN z > 0 THEN coalesce(h, 0) END", {1, 2}, "4:3 3:2 5:4"},
           Case{"x = t.y", {1}, "declined"},             // a qualified column
           Case{"x = (SELECT 1)", {1}, "declined"},
           Case{"x = count(*)", {1}, "declined"},
           Case{"x = sum(DISTINCT y)", {1}, "declined"},
           Case{"x = v", {1}, "declined"},               // a VIRTUAL column
           Case{"x = nope + 1", {1}, "declined"},
       }) {
    SCOPED_TRACE(c.set);
    const Statement update = update_setting(c.set);
    EXPECT_EQ(shown(plan_assignment_reads(t, update.as<UpdateStmt>().assignments, c.assigned)), c.plan);
  }
}

TEST(ColumnPlans, StoredGeneratedColumns) {
  const TableSchema t = table();
  auto plan = plan_stored_generated_columns(t, std::vector<std::size_t>{1});
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->steps[0].position, 4u);
  EXPECT_EQ(plan->steps[0].pattern.kind, ColumnExprPattern::Kind::Scaled);
  EXPECT_EQ(plan->steps[1].position, 5u);
  EXPECT_EQ(plan->steps[1].pattern.kind, ColumnExprPattern::Kind::Sum);
  // x is assigned: its new value is the caller's; y and z are read.
  EXPECT_EQ(shown(plan->inputs), "2:1 3:2");

  // The new row's inputs in, the generated values out, each coerced.
  Row row(t.columns().size());
  row[1] = Value::integer(5);
  row[2] = Value::integer(2);
  row[3] = Value::integer(3);
  ASSERT_TRUE(recompute_stored_generated_columns(t, row, plan->steps, *t.resolver(), nullptr));
  EXPECT_EQ(row[4].as_integer(), 11);
  EXPECT_EQ(row[5].as_integer(), 5);
  row[1] = Value::integer(INT64_MAX);
  auto overflow = recompute_stored_generated_columns(t, row, plan->steps, *t.resolver(), nullptr);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "integer overflow");
}

}  // namespace
}  // namespace roz::sql::testing
