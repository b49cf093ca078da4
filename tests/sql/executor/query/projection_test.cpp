#include "sql/executor/query/projection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sql/executor/executor_fixture.h"

namespace roz::sql {
namespace {

using testing::column;
using testing::columns;
using testing::rows_of;
using testing::select_of;
using testing::show;

TEST(Projection, PathsNamesAndValues) {
  struct Case {
    std::vector<ColumnDef> input;
    const char* select;
    std::vector<Row> rows;
    const char* result;
    bool same_rows;  // the input vector itself comes back
  };
  const std::vector<ColumnDef> qualified = testing::numbered({column("t.a"), column("u.a")});
  const Case cases[] = {
      {columns({"a", "b"}), "SELECT * FROM t", rows_of({"1, 2, 'hidden'", "3, 4, 'hidden'"}), "a, b: 1, 2; 3, 4", true},
      {columns({"a", "b"}), "SELECT * FROM t", rows_of({"1, 2"}), "a, b: 1, 2", true},
      {columns({"a", "b"}), "SELECT a, b FROM t", rows_of({"1, 2, 9"}), "a, b: 1, 2", true},
      {columns({"a", "b"}), "SELECT a AS x, B FROM t", rows_of({"1, 2"}), "x, b: 1, 2", true},
      {columns({"a", "b"}), "SELECT b, a FROM t", rows_of({"1, 2", "3, 4"}), "b, a: 2, 1; 4, 3", false},
      {columns({"a", "b"}), "SELECT a, a FROM t", rows_of({"1, 2"}), "a, a: 1, 1", false},
      {columns({"a", "b"}), "SELECT a + 1, *, 'k' AS k FROM t", rows_of({"1, 2"}), "a + 1, a, b, k: 2, 1, 2, 'k'",
       true},
      // Computed rows take their input rows' places only once every value
      // of the row is known.
      {columns({"a", "b"}), "SELECT b, a + b, a FROM t", rows_of({"1, 2", "3, 4"}), "b, a + b, a: 2, 3, 1; 4, 7, 3",
       true},
      {columns({"a", "b"}), "SELECT b + 0, *, a FROM t", rows_of({"1, 2, 'hidden'"}), "b + 0, a, b, a: 2, 1, 2, 1",
       true},
      {qualified, "SELECT t.a FROM t", rows_of({"1, 2"}), "t.a: 1", false},
      {qualified, "SELECT u.a, t.a FROM t, u", rows_of({"1, 2"}), "u.a, t.a: 2, 1", false},
      {qualified, "SELECT u.a, t.a * 10 FROM t, u", rows_of({"1, 2", "3, 4"}), "u.a, t.a * 10: 2, 10; 4, 30", true},
      {qualified, "SELECT u.a + 0, t.b FROM t, u", rows_of({"1, 2"}), "ERROR column 't.b' not found", false},
      {qualified, "SELECT a, 1 AS x FROM t", rows_of({"1, 2"}), "ERROR column 'a' is ambiguous", false},
      {qualified, "SELECT a, 1 AS x FROM t", {}, "a, x: ", false},
  };
  for (const Case& c : cases) {
    SelectStmt stmt = select_of(c.select);
    std::vector<Row> rows = c.rows;
    const Row* data = rows.data();
    auto result = project_rows(std::move(rows), c.input, stmt.columns, nullptr, nullptr);
    EXPECT_EQ(show(result), c.result) << c.select;
    if (c.same_rows && result) {
      EXPECT_EQ(result->rows.data(), data) << c.select;
    }
  }
}

TEST(Projection, SetTokenRefusesEvenEmptyInput) {
  std::atomic<bool> token{true};
  SelectStmt stmt = select_of("SELECT a FROM t");
  auto result = project_rows({}, columns({"a"}), stmt.columns, &token, nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_interrupted());
}

TEST(Projection, RewrittenItemsKeepTheirWrittenNames) {
  SelectStmt stmt = select_of("SELECT x + 1, x + 1 AS y FROM t");
  const Expr& written = stmt.columns[0].as<SelectColumn::ExprItem>().expr;
  const Expr slot = Expr::InputRef{3, std::nullopt};
  EXPECT_EQ(select_item_output_name(std::nullopt, written, slot), "x + 1");
  EXPECT_EQ(select_item_output_name(std::nullopt, written, written.clone()), std::nullopt);
  EXPECT_EQ(select_item_output_name(std::string("y"), written, slot), "y");
}

}  // namespace
}  // namespace roz::sql
