#include "sql/executor/grouping/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/grouping/window_ordering.h"
#include "sql/executor/order/order_keys.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/types/ordering.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using testing::rows_of;
using testing::select_of;
using testing::show;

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
  return evaluate_windows(std::move(rows), context, run_select_pipeline);
}

// One value per row of w, in id order.
std::string column_of(const char* call) {
  auto result = run(std::string("SELECT ") + call + " FROM w ORDER BY id", w_rows(), w_columns());
  if (!result) return "ERROR " + result.error().message();
  std::string out;
  for (const Row& row : result->rows) out += (out.empty() ? "" : " ") + show(row[0]);
  return out;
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

// The rows of a window in the order of a stable sort under the one
// comparison of key vectors, over partitions and orders of one to three
// keys with NULLs, ties, numbers of both kinds in one column (left to the
// comparison path), text under NOCASE, DESC and NULLS FIRST / LAST.
TEST(Window, OrderingAgreesWithKeyComparison) {
  std::mt19937_64 rng(test::storage_seed("Window.Ordering"));
  const std::vector<ColumnDef> cols = {testing::column("i"), testing::column("p"), testing::column("o"),
                                       testing::column("t", Collation::NoCase)};
  const char* const texts[] = {"a", "A", "b", "ab", "B", ""};
  const char* const keys[] = {"p", "o", "t", "o + 0", "t COLLATE BINARY"};
  const char* const suffixes[] = {"", " DESC", " NULLS LAST", " DESC NULLS FIRST"};
  for (int round = 0; round < test::rounds(150); ++round) {
    const std::size_t n = 1 + rng() % (round % 10 == 0 ? 3000 : 60);
    const bool mixed = rng() % 3 == 0;
    std::vector<Row> rows;
    for (std::size_t r = 0; r < n; ++r) {
      const auto small = static_cast<std::int64_t>(rng() % 5);
      Value o = rng() % 6 == 0 ? Value()
                : mixed && rng() % 2 == 0 ? Value::real(static_cast<double>(small) + 0.5)
                                          : Value::integer(small);
      rows.push_back({Value::integer(static_cast<std::int64_t>(r)),
                      rng() % 6 == 0 ? Value() : Value::integer(static_cast<std::int64_t>(rng() % 3)), std::move(o),
                      rng() % 6 == 0 ? Value() : Value::text(texts[rng() % std::size(texts)])});
    }
    std::string window = rng() % 3 == 0 ? "" : std::string("PARTITION BY ") + keys[rng() % std::size(keys)];
    const std::size_t order_keys = rng() % 3;
    for (std::size_t k = 0; k < order_keys; ++k) {
      window += std::string(k == 0 ? " ORDER BY " : ", ") + keys[rng() % std::size(keys)] + suffixes[rng() % std::size(suffixes)];
    }
    const SelectStmt stmt = select_of("SELECT row_number() OVER (" + window + ") FROM w");
    const Expr& item = stmt.columns[0].get_if<SelectColumn::ExprItem>()->expr;
    const ColumnResolver resolver(cols);
    std::uint64_t next_slot = 0;
    std::vector<WindowCall> calls;
    extract_window_calls(item, next_slot, calls, resolver);
    ASSERT_EQ(calls.size(), 1u) << window;
    const WindowKeys window_keys{calls[0].partition_by, calls[0].order_by};
    WindowOrdering ordering;
    ASSERT_TRUE(prepare_window_ordering(ordering, window_keys, rows, resolver, nullptr, nullptr, nullptr)) << window;
    std::vector<OrderByItem> directions;
    for (std::size_t k = 0; k < window_keys.partition_by.size(); ++k) {
      OrderByItem item;
      item.nulls_first = true;
      directions.push_back(std::move(item));
    }
    for (const OrderByItem& written : window_keys.order_by) {
      OrderByItem item;
      item.descending = written.descending;
      item.nulls_first = written.nulls_first;
      directions.push_back(std::move(item));
    }
    Permutation want = identity_permutation(n);
    std::stable_sort(want.begin(), want.end(), [&](std::uint64_t a, std::uint64_t b) {
      return compare_sort_keys(ordering.row_keys(a), ordering.row_keys(b), directions, ordering.collations) < 0;
    });
    ASSERT_EQ(ordering.permutation, want) << window << " over " << n << " rows";
  }
}

}  // namespace
}  // namespace roz::sql
