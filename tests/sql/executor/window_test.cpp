#include "sql/executor/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>

#include "executor_fixture.h"
#include "sql/executor/projection.h"
#include "sql/executor/row_sort.h"
#include "sql/executor/window_calls.h"
#include "sql/executor/window_ordering.h"
#include "sql/types/ordering.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using testing::column;
using testing::numbered;
using testing::rows_of;
using testing::select_of;
using testing::show;

// The pipeline's part after the window stage, as far as these tests need it:
// ORDER BY, OFFSET and LIMIT, then projection; an ORDER BY that names output
// columns orders the projected rows.
std::expected<QueryResult, SqlError> finish(std::vector<Row> rows, const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  bool by_output = false;
  for (const OrderByItem& item : stmt.order_by) by_output = by_output || item.output_ordinal || item.output_name;
  if (!by_output) {
    ROZ_EX_CHECK(sort_and_limit_rows(rows, stmt.order_by, context.input_columns, stmt.limit, stmt.offset,
                                     context.cancel, nullptr));
    return project_rows(std::move(rows), context.input_columns, stmt.columns, context.cancel, nullptr);
  }
  ROZ_EX_TRY(projected, project_rows(std::move(rows), context.input_columns, stmt.columns, context.cancel, nullptr));
  std::vector<ColumnDef> output;
  for (const std::string& name : projected.columns) output.push_back(column(name));
  ROZ_EX_CHECK(sort_and_limit_rows(projected.rows, stmt.order_by, numbered(std::move(output)), stmt.limit,
                                   stmt.offset, context.cancel, nullptr));
  return projected;
}

const std::vector<ColumnDef>& w_columns() {
  static const std::vector<ColumnDef> cols = testing::columns({"id", "g", "t", "x", "r"});
  return cols;
}

std::vector<Row> w_rows() {
  return rows_of({"1, 1, 1, 10, 1.5", "2, 1, 2, NULL, 2.5", "3, 1, 2, 30, NULL", "4, 1, 4, 40, 0.5",
                  "5, 2, 1, 5, 1.0", "6, 2, 3, NULL, NULL", "7, 2, 3, 15, 2.0", "8, NULL, 1, 7, 3.0"});
}

std::expected<QueryResult, SqlError> run(std::string_view sql, std::vector<Row> rows,
                                         const std::vector<ColumnDef>& cols, const json::CancelFlag* token = nullptr) {
  SelectStmt stmt = select_of(sql);
  const PipelineContext context{cols, stmt, cols.size(), token, nullptr, nullptr, true};
  return evaluate_windows(std::move(rows), context, finish);
}

// One value per row of w, in id order.
std::string column_of(const char* call) {
  auto result = run(std::string("SELECT ") + call + " FROM w ORDER BY id", w_rows(), w_columns());
  if (!result) return "ERROR " + result.error().message();
  std::string out;
  for (const Row& row : result->rows) out += (out.empty() ? "" : " ") + show(row[0]);
  return out;
}

// PostgreSQL 15 gives these values over the same rows, except that AVG is a
// REAL here and its reals print in their shortest form.
TEST(Window, FunctionsAndFramesMatchPostgres) {
  struct Case {
    const char* call;
    const char* values;
  };
  const Case cases[] = {
      {"ROW_NUMBER() OVER (PARTITION BY g ORDER BY t, id)", "1 2 3 4 1 2 3 1"},
      {"RANK() OVER (PARTITION BY g ORDER BY t)", "1 2 2 4 1 2 2 1"},
      {"DENSE_RANK() OVER (PARTITION BY g ORDER BY t)", "1 2 2 3 1 2 2 1"},
      {"NTILE(3) OVER (ORDER BY id)", "1 1 1 2 2 2 3 3"},
      {"NTILE(2) OVER (PARTITION BY g ORDER BY id)", "1 1 2 2 1 1 2 1"},
      {"NTILE(10) OVER (PARTITION BY g ORDER BY id)", "1 2 3 4 1 2 3 1"},
      {"LAG(x) OVER (PARTITION BY g ORDER BY id)", "NULL 10 NULL 30 NULL 5 NULL NULL"},
      {"LAG(x, 1, 0) OVER (PARTITION BY g ORDER BY id)", "0 10 NULL 30 0 5 NULL 0"},
      {"LEAD(x, 2) OVER (ORDER BY id)", "30 40 5 NULL 15 7 NULL NULL"},
      {"LEAD(x, -1) OVER (ORDER BY id)", "NULL 10 NULL 30 40 5 NULL 15"},
      {"LAG(x, NULL) OVER (ORDER BY id)", "NULL NULL NULL NULL NULL NULL NULL NULL"},
      {"FIRST_VALUE(x) OVER (PARTITION BY g ORDER BY t)", "10 10 10 10 5 5 5 7"},
      {"LAST_VALUE(x) OVER (PARTITION BY g ORDER BY t)", "10 30 30 40 5 15 15 7"},
      {"FIRST_VALUE(x) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND 2 FOLLOWING)", "NULL 30 40 5 NULL 15 7 NULL"},
      {"LAST_VALUE(x) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
       "40 40 40 40 15 15 15 7"},
      {"SUM(x) OVER (PARTITION BY g)", "80 80 80 80 20 20 20 7"},
      {"SUM(x) OVER (PARTITION BY g ORDER BY t)", "10 40 40 80 5 20 20 7"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", "10 40 70 75 45 20 22 22"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND 2 PRECEDING)", "NULL NULL 10 NULL 30 40 5 NULL"},
      {"COUNT(*) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 3 PRECEDING)", "0 0 0 0 0 0 0 0"},
      {"COUNT(x) OVER (PARTITION BY g ORDER BY t)", "1 2 2 3 1 2 2 1"},
      {"COUNT(x) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING)", "1 1 2 3 4 4 5 6"},
      {"COUNT(*) OVER ()", "8 8 8 8 8 8 8 8"},
      {"AVG(x) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
       "10.0 10.0 20.0 26.666666666666668 21.25 21.25 20.0 17.833333333333332"},
      {"AVG(r) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
       "1.5 2.0 2.5 0.5 1.0 1.0 2.0 3.0"},
      {"MIN(x) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", "10 10 30 5 5 5 7 7"},
      {"MIN(x) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN CURRENT ROW AND 1 FOLLOWING)", "10 30 30 40 5 15 15 7"},
      {"MAX(x) OVER (PARTITION BY g ORDER BY t RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING)",
       "40 40 40 40 15 15 15 7"},
      {"MAX(r) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING)",
       "NULL 1.5 2.5 2.5 2.5 2.5 2.5 2.5"},
      {"SUM(r) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW)", "1.5 4.0 4.0 3.0 1.5 1.5 3.0 5.0"},
      {"SUM(x) OVER (PARTITION BY g ORDER BY t RANGE BETWEEN CURRENT ROW AND CURRENT ROW)", "10 30 30 40 5 15 15 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(column_of(c.call), c.values) << c.call;
}

TEST(Window, SeveralCallsWithFinalOrderAndLimit) {
  // PostgreSQL 15 gives the same rows (with NULLS LAST written out for DESC).
  EXPECT_EQ(show(run("SELECT id, ROW_NUMBER() OVER (PARTITION BY g ORDER BY t, id) AS rn, "
                     "SUM(x) OVER (PARTITION BY g ORDER BY t, id) AS s, RANK() OVER (ORDER BY x DESC) AS rk, "
                     "LAST_VALUE(x) OVER (PARTITION BY g ORDER BY t) FROM w ORDER BY 3 DESC, 1 LIMIT 4",
                     w_rows(), w_columns())),
            "id, rn, s, rk, LAST_VALUE(x): 4, 4, 80, 1, 40; 3, 3, 40, 2, 30; 7, 3, 20, 3, 15; 1, 1, 10, 4, 10");
  // Without an ORDER BY of its own the statement keeps the input order, and
  // ties of a window ORDER BY are numbered in input order.
  EXPECT_EQ(show(run("SELECT id, ROW_NUMBER() OVER (ORDER BY t DESC) + 0 FROM w", w_rows(), w_columns())),
            "id, ROW_NUMBER() + 0: 1, 6; 2, 4; 3, 5; 4, 1; 5, 7; 6, 2; 7, 3; 8, 8");
}

TEST(Window, CallsShareOrderingsOfPlainColumns) {
  SelectStmt stmt = select_of(
      "SELECT SUM(x) OVER (PARTITION BY g ORDER BY t), AVG(x) OVER (PARTITION BY g ORDER BY t), "
      "COUNT(*) OVER (PARTITION BY g + 0 ORDER BY t), MIN(x) OVER (PARTITION BY g ORDER BY t DESC) FROM w");
  const ColumnResolver resolver(w_columns());
  std::vector<WindowCall> calls;
  std::uint64_t slot = 5;
  for (const SelectColumn& item : stmt.columns) {
    extract_window_calls(item.as<SelectColumn::ExprItem>().expr, slot, calls, resolver);
  }
  std::vector<WindowKeys> windows;
  for (const WindowCall& call : calls) windows.push_back({call.partition_by, call.order_by});
  const WindowOrderings orderings = group_window_orderings(windows, resolver);
  EXPECT_EQ(orderings.of_window, (std::vector<std::size_t>{0, 0, 1, 2}));
  EXPECT_EQ(orderings.orderings[0].last_user, 1u);
  // The unshared ordering still finds the same partitions.
  EXPECT_EQ(column_of("COUNT(*) OVER (PARTITION BY g + 0 ORDER BY t)"), column_of("COUNT(*) OVER (PARTITION BY g ORDER BY t)"));
}

TEST(Window, RefusalsAndErrors) {
  struct Case {
    const char* call;
    const char* error;
  };
  const Case cases[] = {
      {"median(x) OVER ()", "ERROR unsupported: window function: MEDIAN"},
      {"ROW_NUMBER(x) OVER ()", "ERROR parse error: invalid number of arguments for ROW_NUMBER"},
      {"LAG() OVER ()", "ERROR parse error: invalid number of arguments for LAG"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND 1 PRECEDING)",
       "ERROR invalid value: invalid window frame bounds"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND CURRENT ROW)",
       "ERROR invalid value: invalid window frame bounds"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED FOLLOWING)",
       "ERROR invalid value: invalid window frame bounds"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN 1.5 PRECEDING AND CURRENT ROW)",
       "ERROR invalid value: ROWS frame offset must be a nonnegative integer"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN -1 PRECEDING AND CURRENT ROW)",
       "ERROR invalid value: ROWS frame offset must be a nonnegative integer"},
      {"SUM(x) OVER (ORDER BY id ROWS BETWEEN x PRECEDING AND CURRENT ROW)",
       "ERROR invalid value: ROWS frame offset must not depend on rows or aggregates"},
      {"SUM(x) OVER (ORDER BY id RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)",
       "ERROR unsupported: RANGE with numeric offset"},
      {"RANK() OVER (PARTITION BY g)", "ERROR window function 'RANK' requires ORDER BY"},
      {"DENSE_RANK() OVER ()", "ERROR window function 'DENSE_RANK' requires ORDER BY"},
      {"NTILE(0) OVER (ORDER BY id)", "ERROR invalid value: NTILE argument must be a positive integer"},
      {"NTILE(1.5) OVER (ORDER BY id)", "ERROR invalid value: NTILE argument must be a positive integer"},
      {"LAG(x, 'a') OVER (ORDER BY id)", "ERROR type mismatch: expected INTEGER, got TEXT"},
      {"SUM(x || 'a') OVER ()", "ERROR type mismatch: expected numeric, got TEXT"},
      {"SUM(x / (id - 3)) OVER ()", "ERROR division by zero"},
      // Accepted and ignored by a function that reads no frame.
      {"ROW_NUMBER() OVER (ORDER BY id RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)", "1 2 3 4 5 6 7 8"},
      {"NTILE(NULL) OVER (ORDER BY id)", "NULL NULL NULL NULL NULL NULL NULL NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(column_of(c.call), c.error) << c.call;
}

TEST(Window, EmptyInputGivesNamesOnly) {
  EXPECT_EQ(show(run("SELECT id, RANK() OVER () AS r, SUM(x) OVER (ORDER BY t) FROM w", {}, w_columns())),
            "id, r, SUM(x): ");
  EXPECT_EQ(show(run("SELECT median(x) OVER () FROM w", {}, w_columns())),
            "ERROR unsupported: window function: MEDIAN");
}

TEST(Window, NumberingAndSumEdges) {
  const std::vector<ColumnDef> cols = testing::columns({"i", "v"});
  auto values = [&](const char* call, std::vector<Row> rows) {
    auto result = run(std::string("SELECT ") + call + " FROM t ORDER BY i", std::move(rows), cols);
    if (!result) return "ERROR " + result.error().message();
    std::string out;
    for (const Row& row : result->rows) out += (out.empty() ? "" : " ") + show(row[0]);
    return out;
  };
  const std::vector<Row> seven = rows_of({"1, 0", "2, 0", "3, 0", "4, 0", "5, 0", "6, 0", "7, 0"});
  EXPECT_EQ(values("NTILE(3) OVER (ORDER BY i)", seven), "1 1 1 2 2 3 3");
  EXPECT_EQ(values("NTILE(10) OVER (ORDER BY i)", rows_of({"1, 0", "2, 0", "3, 0"})), "1 2 3");
  EXPECT_EQ(values("RANK() OVER (ORDER BY v), DENSE_RANK() OVER (ORDER BY v)", rows_of({"1, 10", "2, 10", "3, 20"})),
            "1 1 3");
  EXPECT_EQ(values("SUM(v) OVER ()", rows_of({"1, 4611686018427387904", "2, 4611686018427387904"})),
            "ERROR integer overflow");
  EXPECT_EQ(values("SUM(v) OVER (ORDER BY i ROWS BETWEEN CURRENT ROW AND CURRENT ROW)",
                   rows_of({"1, 9223372036854775807", "2, 9223372036854775807", "3, -1"})),
            "9223372036854775807 9223372036854775807 -1");
  EXPECT_EQ(values("SUM(v) OVER (), AVG(v) OVER ()", rows_of({"1, 1", "2, 2.5"})), "3.5 3.5");
  EXPECT_EQ(values("SUM(v) OVER (), COUNT(v) OVER ()", rows_of({"1, NULL", "2, NULL"})), "NULL NULL");
  EXPECT_EQ(values("AVG(v) OVER ()", rows_of({"1, 1", "2, 2"})), "1.5 1.5");
}

// A fresh computation of every frame, to hold the traversals to.
Value fresh_aggregate(const std::string& name, std::span<const Value> frame) {
  if (name == "COUNT") {
    std::int64_t n = 0;
    for (const Value& v : frame) n += v.is_null() ? 0 : 1;
    return Value::integer(n);
  }
  if (name == "MIN" || name == "MAX") {
    const Value* best = nullptr;
    for (const Value& v : frame) {
      if (v.is_null()) continue;
      const auto c = best == nullptr ? std::strong_ordering::less : compare_values_semantic(v, *best);
      if (best == nullptr || (name == "MIN" ? c < 0 : c > 0)) best = &v;
    }
    return best != nullptr ? *best : Value();
  }
  __int128 integers = 0;
  double reals = 0;
  std::int64_t count = 0;
  bool any_real = false;
  for (const Value& v : frame) {
    if (v.is_null()) continue;
    ++count;
    if (v.kind() == ValueKind::Real) {
      reals += v.as_real();
      any_real = true;
    } else {
      integers += v.as_integer();
    }
  }
  if (count == 0) return Value();
  const double total = static_cast<double>(integers) + reals;
  if (name == "AVG") return Value::real(total / static_cast<double>(count));
  return any_real ? Value::real(total) : Value::integer(static_cast<std::int64_t>(integers));
}

TEST(Window, TraversalsEqualFreshFrames) {
  std::mt19937_64 rng(test::storage_seed("Window.Traversals"));
  const std::vector<ColumnDef> cols = testing::columns({"i", "g", "v"});
  const char* names[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
  for (int round = 0; round < test::rounds(300); ++round) {
    const std::size_t n = 1 + rng() % 40;
    const bool awkward = round % 3 == 0;  // NaN and integers beyond 2^53 beside reals
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      Value v;
      switch (rng() % 6) {
        case 0: break;
        case 1: v = Value::real(static_cast<double>(rng() % 1000) / 10.0); break;
        case 2: v = awkward ? Value::real(std::nan("")) : Value::integer(3); break;
        case 3: v = awkward ? Value::integer((std::int64_t{1} << 60) + 1) : Value::integer(7); break;
        default: v = Value::integer(static_cast<std::int64_t>(rng() % 50) - 25); break;
      }
      rows.push_back({Value::integer(static_cast<std::int64_t>(i)), Value::integer(static_cast<std::int64_t>(rng() % 3)),
                      std::move(v)});
    }
    const std::string name = names[rng() % 5];
    // Bounds in their order: UNBOUNDED PRECEDING, n PRECEDING, CURRENT ROW,
    // n FOLLOWING, UNBOUNDED FOLLOWING; a start never after its end.
    const int start_kind = static_cast<int>(rng() % 4);
    const int end_kind = std::max(start_kind, 1) + static_cast<int>(rng() % (5 - std::max(start_kind, 1)));
    const std::int64_t a = static_cast<std::int64_t>(rng() % 4);
    const std::int64_t b = static_cast<std::int64_t>(rng() % 4);
    constexpr std::int64_t kFar = 1 << 20;
    auto bound = [](int kind, std::int64_t n, std::int64_t& offset) -> std::string {
      switch (kind) {
        case 0: offset = -kFar; return "UNBOUNDED PRECEDING";
        case 1: offset = -n; return std::to_string(n) + " PRECEDING";
        case 2: offset = 0; return "CURRENT ROW";
        case 3: offset = n; return std::to_string(n) + " FOLLOWING";
        default: offset = kFar; return "UNBOUNDED FOLLOWING";
      }
    };
    std::int64_t start_offset = 0;
    std::int64_t end_offset = 0;
    const std::string start = bound(start_kind, a, start_offset);
    const std::string end = bound(end_kind, b, end_offset);
    if (name != "MIN" && name != "MAX" && awkward) {
      for (Row& row : rows) {
        if (row[2].kind() == ValueKind::Real && std::isnan(row[2].as_real())) row[2] = Value::real(0.5);
        if (row[2].kind() == ValueKind::Integer && row[2].as_integer() > 1000) row[2] = Value::integer(1);
      }
    }
    const std::string sql = "SELECT i, " + name + "(v) OVER (PARTITION BY g ORDER BY i ROWS BETWEEN " + start +
                            " AND " + end + ") FROM t ORDER BY i";
    auto result = run(sql, rows, cols);
    ASSERT_TRUE(result) << sql << ": " << result.error().message();
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<Value> partition;
      std::size_t p = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (!rows[j][1].eq(rows[i][1])) continue;
        if (j == i) p = partition.size();
        partition.push_back(rows[j][2]);
      }
      const std::int64_t size = static_cast<std::int64_t>(partition.size());
      const std::int64_t here = static_cast<std::int64_t>(p);
      const std::size_t s = static_cast<std::size_t>(std::clamp<std::int64_t>(here + start_offset, 0, size));
      const std::size_t e = static_cast<std::size_t>(
          std::clamp<std::int64_t>(here + end_offset + 1, static_cast<std::int64_t>(s), size));
      const Value want = fresh_aggregate(name, std::span<const Value>(partition).subspan(s, e - s));
      const Value& got = result->rows[i][1];
      const bool same = got.kind() == want.kind() && (got.eq(want) || (got.kind() == ValueKind::Real &&
                                                                        std::isnan(got.as_real()) &&
                                                                        std::isnan(want.as_real())));
      ASSERT_TRUE(same) << sql << " row " << i << ": got " << show(got) << ", want " << show(want);
    }
  }
}

TEST(Window, SearchAndCancellation) {
  SelectStmt stmt = select_of("SELECT x BETWEEN 1 AND SUM(x) OVER (), COALESCE(SUM(x) OVER (), 0) FROM w");
  EXPECT_FALSE(contains_window_function(stmt.columns[0].as<SelectColumn::ExprItem>().expr));
  EXPECT_TRUE(contains_window_function(stmt.columns[1].as<SelectColumn::ExprItem>().expr));

  std::atomic<bool> token{true};
  auto stopped = run("SELECT SUM(x) OVER () FROM w", w_rows(), w_columns(), &token);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql
