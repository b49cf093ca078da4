#include "sql/executor/order/row_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/order/offset_limit.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using testing::column;
using testing::row_of;
using testing::rows_of;
using testing::select_of;
using testing::show;

// Reads every slot from the row: sorting with it forces the key-vector path,
// which must give the order of the shortcuts.
class DecliningHook final : public SlotSource {
 public:
  std::expected<std::optional<Value>, SqlError> slot_value(std::uint64_t, const EvalContext&) const override {
    return std::nullopt;
  }
};

std::vector<ColumnDef> sample_columns() {
  return {column("id"), column("x"), column("name", Collation::NoCase), column("t")};
}

std::vector<Row> sample_rows() {
  return rows_of({"1, 3, 'b', 'b'", "2, NULL, 'A', 'A'", "3, 1.0, 'a', 'a  '", "4, 1, 'abc', 'a'",
                  "5, NULL, 'ABC', 'B'", "6, 2, 'a  ', NULL"});
}

std::string ids(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) out += (out.empty() ? "" : " ") + show(row[0]);
  return out;
}

// The order the sorts must give, by the one comparison of key vectors: a
// stable sort of the rows under `compare_sort_keys`.
std::vector<Row> reference_order(const std::vector<Row>& rows, std::span<const OrderByItem> items,
                                 std::span<const ColumnDef> cols) {
  const ColumnResolver resolver(cols);
  auto keys = compute_sort_keys(rows, items, resolver, nullptr);
  EXPECT_TRUE(keys);
  if (!keys) return rows;
  const std::vector<std::uint8_t> collations = order_key_collations(items, resolver);
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_sort_keys((*keys)[a], (*keys)[b], items, collations) < 0;
  });
  std::vector<Row> out;
  for (const std::size_t i : order) out.push_back(rows[i]);
  return out;
}

TEST(RowSort, OrderByTableAgreesAcrossShortcutsKeysAndTokens) {
  struct Case {
    const char* order_by;
    const char* ids;
  };
  const Case cases[] = {
      {"x", "2 5 3 4 6 1"},
      {"x DESC", "1 6 3 4 2 5"},
      {"x DESC NULLS FIRST", "2 5 1 6 3 4"},
      {"x NULLS LAST", "3 4 6 1 2 5"},
      {"x + 0, id DESC", "5 2 4 3 6 1"},
      {"2, 1 DESC", "5 2 4 3 6 1"},
      // NOCASE: 'A' = 'a' and 'abc' = 'ABC' keep input order; a prefix first.
      {"name", "2 3 6 4 5 1"},
      {"name DESC", "1 4 5 6 2 3"},
      {"name COLLATE BINARY", "2 5 3 6 4 1"},
      {"t COLLATE RTRIM", "6 2 5 3 4 1"},
      {"t", "6 2 5 4 3 1"},
      {"upper(name), id", "2 3 6 4 5 1"},
  };
  const std::vector<ColumnDef> cols = sample_columns();
  const DecliningHook hook;
  std::atomic<bool> token{false};
  for (const Case& c : cases) {
    SelectStmt stmt = select_of(std::string("SELECT * FROM t ORDER BY ") + c.order_by);
    for (const SlotSource* h : {static_cast<const SlotSource*>(nullptr), static_cast<const SlotSource*>(&hook)}) {
      for (const json::CancelFlag* tok : {static_cast<const json::CancelFlag*>(nullptr),
                                          static_cast<const json::CancelFlag*>(&token)}) {
        std::vector<Row> rows = sample_rows();
        ASSERT_TRUE(order_rows_with_hook(rows, stmt.order_by, cols, tok, h)) << c.order_by;
        EXPECT_EQ(ids(rows), c.ids) << c.order_by << (h ? " with hook" : "") << (tok ? " with token" : "");
      }
    }
  }
}

// One INTEGER column with NULLs and ties, over enough rows to be sorted in
// several runs and merged: the sort on (key, row) pairs gives the order of
// the key vectors, ties in input order, and a token set before it leaves
// the rows as they were.
TEST(RowSort, IntegerColumnSortAgreesWithKeyVectors) {
  std::mt19937_64 rng(test::storage_seed("RowSort.IntegerColumn"));
  const std::vector<ColumnDef> cols = {column("id"), column("x")};
  std::vector<Row> original;
  for (std::size_t i = 0; i < 80'000; ++i) {
    const std::int64_t x = static_cast<std::int64_t>(rng() % 2000) - 1000;
    original.push_back({Value::integer(static_cast<std::int64_t>(i)),
                        rng() % 9 == 0 ? Value::null()
                        : rng() % 50 == 0 ? Value::integer(x < 0 ? INT64_MIN + 1 : INT64_MAX)
                                          : Value::integer(x)});
  }
  const DecliningHook hook;
  std::atomic<bool> token{false};
  for (const char* order_by : {"x", "x DESC", "x NULLS LAST", "x DESC NULLS FIRST"}) {
    const SelectStmt stmt = select_of(std::string("SELECT * FROM t ORDER BY ") + order_by);
    const std::vector<Row> want = reference_order(original, stmt.order_by, cols);
    for (const json::CancelFlag* tok : {static_cast<const json::CancelFlag*>(nullptr),
                                        static_cast<const json::CancelFlag*>(&token)}) {
      std::vector<Row> rows = original;
      ASSERT_TRUE(order_rows(rows, stmt.order_by, cols, tok)) << order_by;
      ASSERT_EQ(ids(rows), ids(want)) << order_by << (tok ? " with token" : "");
      rows = original;
      ASSERT_TRUE(order_rows_with_hook(rows, stmt.order_by, cols, tok, &hook)) << order_by;
      ASSERT_EQ(ids(rows), ids(want)) << order_by << " with hook" << (tok ? " with token" : "");
    }
  }
  std::atomic<bool> set_before{true};
  std::vector<Row> rows = original;
  auto refused = order_rows(rows, select_of("SELECT * FROM t ORDER BY x").order_by, cols, &set_before);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_interrupted());
  EXPECT_EQ(ids(rows), ids(original));
}

// Whole sorts of one to three items over columns of every kind with an
// encoded key (NULLs, ties, extremes, -0.0 and NaN, text and blobs holding
// 0x00 and 0x01 bytes, prefixes, case and trailing spaces), columns that mix
// kinds (left to the comparison path), collations, ASC and DESC, NULLS FIRST
// and LAST, positions and expressions: the rows come in the reference
// order, ties in input order, with and without the hook and the token.
TEST(RowSort, EncodedSortAgreesWithKeyComparison) {
  std::mt19937_64 rng(test::storage_seed("RowSort.EncodedSort"));
  const std::vector<ColumnDef> cols = {column("id"), column("i"), column("r"), column("t"), column("c", Collation::NoCase),
                                       column("b"), column("m"), column("f"), column("d")};
  const char* const texts[] = {"", "a", "A", "a ", "a  ", "ab", "aB", "b", "a\x01", "a\x02", "\xc3\xa9"};
  auto text_value = [&]() {
    std::string s;
    const std::size_t n = rng() % 4;
    for (std::size_t k = 0; k < n; ++k) s += texts[rng() % std::size(texts)];
    if (rng() % 5 == 0) s.push_back('\0');
    return s;
  };
  auto maybe_null = [&](Value v) { return rng() % 7 == 0 ? Value() : std::move(v); };
  const double reals[] = {0.0, -0.0, 1.5, -1.5, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 2.0};
  const char* const items[] = {"i", "r", "t", "c", "b", "m", "f", "d", "2", "4", "t COLLATE NOCASE",
                               "c COLLATE BINARY", "t COLLATE RTRIM", "i + 0", "lower(t)", "id % 3"};
  const char* const suffixes[] = {"", " DESC", " NULLS LAST", " DESC NULLS FIRST", " ASC NULLS FIRST", " DESC NULLS LAST"};
  const DecliningHook hook;
  std::atomic<bool> token{false};
  for (int round = 0; round < test::rounds(120); ++round) {
    const std::size_t n = 1 + rng() % (round % 20 == 0 ? 5000 : 200);
    const bool mixed = rng() % 4 == 0;
    std::vector<Row> original;
    for (std::size_t r = 0; r < n; ++r) {
      const std::int64_t small = static_cast<std::int64_t>(rng() % 7) - 3;
      const std::int64_t i = rng() % 10 == 0 ? (rng() % 2 == 0 ? INT64_MIN : INT64_MAX) : small;
      const std::string t = text_value();
      const std::string blob = text_value();
      const std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
      Value m = mixed ? (rng() % 2 == 0 ? Value::integer(small) : Value::real(static_cast<double>(small) + 0.5))
                      : Value::timestamp(small * 1000);
      original.push_back({Value::integer(static_cast<std::int64_t>(r)), maybe_null(Value::integer(i)),
                          maybe_null(Value::real(reals[rng() % std::size(reals)])), maybe_null(Value::text(t)),
                          maybe_null(Value::text(text_value())), maybe_null(Value::blob(bytes)), maybe_null(std::move(m)),
                          maybe_null(Value::boolean(rng() % 2 == 0)), maybe_null(Value::date(static_cast<std::int32_t>(small)))});
    }
    std::string order_by;
    const std::size_t count = 1 + rng() % 3;
    for (std::size_t k = 0; k < count; ++k) {
      order_by += std::string(k == 0 ? "" : ", ") + items[rng() % std::size(items)] + suffixes[rng() % std::size(suffixes)];
    }
    const SelectStmt stmt = select_of("SELECT * FROM t ORDER BY " + order_by);
    const std::vector<Row> want = reference_order(original, stmt.order_by, cols);
    for (const SlotSource* h : {static_cast<const SlotSource*>(nullptr), static_cast<const SlotSource*>(&hook)}) {
      const json::CancelFlag* tok = round % 2 == 0 ? &token : nullptr;
      std::vector<Row> rows = original;
      ASSERT_TRUE(order_rows_with_hook(rows, stmt.order_by, cols, tok, h)) << order_by;
      ASSERT_EQ(ids(rows), ids(want)) << order_by << (h ? " with hook" : "") << " over " << n << " rows";
    }
  }
}

TEST(RowSort, KeyErrorsLeaveRowsUnchanged) {
  struct Case {
    const char* sql;
    bool no_rows;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT * FROM t ORDER BY 5", false, "invalid value: ORDER BY position 5 out of range"},
      {"SELECT * FROM t ORDER BY 5", true, "invalid value: ORDER BY position 5 out of range"},
      {"SELECT * FROM t ORDER BY v", false, "column 'v' is ambiguous"},
      {"SELECT * FROM t ORDER BY missing", false, "column 'missing' not found"},
      {"SELECT * FROM a ORDER BY 1 / (a.v - 2)", false, "division by zero"},
  };
  const std::vector<ColumnDef> cols = {column("a.v"), column("b.v")};
  for (const Case& c : cases) {
    std::vector<Row> rows = c.no_rows ? std::vector<Row>{} : rows_of({"3, 1", "2, 2", "1, 3"});
    const std::string before = show(rows);
    SelectStmt stmt = select_of(c.sql);
    auto sorted = order_rows(rows, stmt.order_by, cols, nullptr);
    ASSERT_FALSE(sorted) << c.sql;
    EXPECT_EQ(sorted.error().message(), c.error) << c.sql;
    EXPECT_EQ(show(rows), before) << c.sql;
  }
  // With a hook positions are checked per row, so no rows means no error.
  std::vector<Row> none;
  const DecliningHook hook;
  EXPECT_TRUE(order_rows_with_hook(none, select_of("SELECT * FROM t ORDER BY 5").order_by, cols, nullptr, &hook));
}

TEST(RowSort, OutputNamesResolveInAnyCaseAndJsonIsNeverCollated) {
  std::vector<ColumnDef> cols = {column("k"), column("j", Collation::NoCase)};
  std::vector<Row> rows = rows_of({"1, '\"a\"'::json", "2, '\"B\"'::json", "3, 'b'", "4, 5"});
  OrderByItem by_name;
  by_name.output_name = "J";
  std::vector<OrderByItem> items;
  items.push_back(std::move(by_name));
  ASSERT_TRUE(order_rows(rows, items, cols, nullptr));
  // Values of other kinds than text keep the value order under NOCASE:
  // numbers, then JSON ('"B"' before '"a"' by its bytes), then text.
  EXPECT_EQ(ids(rows), "4 2 1 3");
}

TEST(RowSort, BoundedSortAndCutAgreeWithFullSort) {
  std::mt19937_64 rng(test::storage_seed("RowSort.Bounded"));
  std::atomic<bool> token{false};
  const std::vector<ColumnDef> cols = {column("id"), column("x")};
  for (int round = 0; round < test::rounds(200); ++round) {
    const std::size_t n = 1 + rng() % (round % 10 == 0 ? 3000 : 60);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      Value x = rng() % 9 == 0 ? Value() : Value::integer(static_cast<std::int64_t>(rng() % 17));
      rows.push_back({Value::integer(static_cast<std::int64_t>(i)), std::move(x)});
    }
    const std::int64_t limit = static_cast<std::int64_t>(rng() % (n + 3)) - 1;
    const std::int64_t offset = static_cast<std::int64_t>(rng() % (n + 3)) - 1;
    const bool desc = rng() % 2 == 0;
    SelectStmt stmt = select_of("SELECT * FROM t ORDER BY x" + std::string(desc ? " DESC" : "") + " LIMIT " +
                                std::to_string(limit) + " OFFSET " + std::to_string(offset));
    std::vector<Row> full = rows;
    ASSERT_TRUE(order_rows(full, stmt.order_by, cols, nullptr));
    ASSERT_TRUE(apply_offset_limit(full, stmt.limit, stmt.offset, nullptr));
    const json::CancelFlag* tok = round % 2 == 0 ? &token : nullptr;
    std::vector<Row> bounded = rows;
    ASSERT_TRUE(sort_and_limit_rows(bounded, stmt.order_by, cols, stmt.limit, stmt.offset, tok, nullptr));
    // Equal keys may come in any order in a bounded sort: compare the keys.
    ASSERT_EQ(bounded.size(), full.size()) << n << " " << limit << " " << offset;
    for (std::size_t i = 0; i < full.size(); ++i) {
      ASSERT_TRUE(bounded[i][1].eq(full[i][1])) << n << " " << limit << " " << offset << " at " << i;
    }
  }
}

TEST(RowSort, CancelledSortLeavesRowsAsTheyWere) {
  std::mt19937_64 rng(test::storage_seed("RowSort.Cancel"));
  const std::vector<ColumnDef> cols = {column("id"), column("x")};
  std::vector<Row> original;
  for (std::size_t i = 0; i < 200'000; ++i) {
    original.push_back({Value::integer(static_cast<std::int64_t>(i)), Value::integer(static_cast<std::int64_t>(rng() % 1000))});
  }
  SelectStmt stmt = select_of("SELECT * FROM t ORDER BY x, id DESC");
  std::atomic<bool> set_before{true};
  std::vector<Row> rows = original;
  auto refused = order_rows(rows, stmt.order_by, cols, &set_before);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_interrupted());
  // A token set while the sort runs either stops it with every row in
  // place or comes too late; a half-moved vector is never the outcome.
  for (int delay_us : {0, 200, 2000, 20000}) {
    std::atomic<bool> token{false};
    rows = original;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      token = true;
    });
    auto sorted = order_rows(rows, stmt.order_by, cols, &token);
    canceller.join();
    if (sorted) {
      EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a[1].as_integer() != b[1].as_integer() ? a[1].as_integer() < b[1].as_integer()
                                                      : a[0].as_integer() > b[0].as_integer();
      }));
    } else {
      EXPECT_TRUE(sorted.error().is_interrupted());
      for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(rows[i][0].eq(original[i][0])) << delay_us;
    }
  }
}

TEST(RowSort, RowSetSortsUnderItsCollations) {
  RowSet set;
  set.columns = {"n", "s"};
  set.collations = {0, 1};
  set.rows = rows_of({"1, 'b'", "2, 'B'", "3, 'a'", "4, NULL"});
  SelectStmt stmt = select_of("SELECT * FROM t ORDER BY 2 DESC LIMIT 2 OFFSET 1");
  ASSERT_TRUE(sort_and_limit_row_set(set, stmt.order_by, stmt.limit, stmt.offset, nullptr));
  // b and B tie under NOCASE; the bounded sort may keep either.
  ASSERT_EQ(set.rows.size(), 2u);
  EXPECT_EQ(show(std::vector<Row>{set.rows[1]}), "3, 'a'");
}

}  // namespace
}  // namespace roz::sql
