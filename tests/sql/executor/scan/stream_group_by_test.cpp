#include "sql/executor/scan/stream_group_by.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <random>

#include "sql/executor/scan_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;
using roz::test::begin_write;
using roz::test::commit;

const TableSchema& grouped_table() {
  static const TableSchema t = table_of(
      "t", {column("id", ValueKind::Integer), column("g", ValueKind::Integer), column("v", ValueKind::Integer)}, {0});
  return t;
}

std::expected<QueryResult, SqlError> grouped(txn::ReadTxn& r, const char* sql) {
  auto plan = plan_stream_group_by(select_of(sql), grouped_table());
  EXPECT_TRUE(plan.has_value() && plan->has_value()) << sql;
  if (!plan || !*plan) return std::unexpected(SqlError::internal_fault("no plan"));
  return execute_stream_group_by(r, grouped_table(), **plan);
}

// A key shape of the random groups: the key of row i, none for NULL.
using KeyShape = std::function<std::optional<std::int64_t>(std::mt19937_64&, int)>;

// Random groups against a model: the NULL group first, then ascending keys.
// The shapes give keys the direct array holds (buckets met ascending or
// descending, up to the int64 ends), keys that spread until it gives way to
// the hash table (a stride, a late outlier among many groups), and a few
// keys met often among wide ones and extremes, so both tables grow several
// times.
TEST(StreamGroupBy, EqualsModel) {
  const std::uint64_t seed = roz::test::storage_seed("StreamGroupBy.EqualsModel");
  std::mt19937_64 random(seed);
  const TableSchema& t = grouped_table();
  const int n = roz::test::rounds(3000);
  const auto m = static_cast<std::int64_t>(1 + random() % 2000);
  const auto stride = static_cast<std::int64_t>(1 + random() % 12);
  // The lowest key of a run of keys `span` wide: in the middle, or as near
  // an int64 end as it fits.
  const std::uint64_t end = random() % 3;
  const std::int64_t near = static_cast<std::int64_t>(random() % 100);
  const std::int64_t middle = static_cast<std::int64_t>(random() % 200) - 100;
  auto low = [&](std::int64_t span) {
    if (end == 0) return middle;
    if (end == 1) return std::numeric_limits<std::int64_t>::min() + near;
    return std::numeric_limits<std::int64_t>::max() - (span - 1) - near;
  };
  const int outlier_row = static_cast<int>(random() % static_cast<std::uint64_t>(n));
  const std::int64_t outliers[] = {-1'000'000'000'000, 1'000'000'000'000, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  const std::int64_t outlier = outliers[random() % 4];
  auto or_null = [](std::mt19937_64& r, std::int64_t key) {
    return r() % 10 == 0 ? std::nullopt : std::optional<std::int64_t>(key);
  };
  const std::pair<const char*, KeyShape> shapes[] = {
      {"mixed",
       [](std::mt19937_64& r, int i) -> std::optional<std::int64_t> {
         const std::int64_t pick = static_cast<std::int64_t>(r() % 7) - 3;
         const std::int64_t wide = r() % 50 == 0 ? (r() % 2 == 0 ? INT64_MIN : INT64_MAX)
                                                 : static_cast<std::int64_t>(r() % 4000) - 2000;
         if (pick == 3) return std::nullopt;
         return i % 2 == 0 ? pick : wide;
       }},
      {"ascending buckets", [&](std::mt19937_64& r, int i) { return or_null(r, low(m) + i % m); }},
      {"descending buckets", [&](std::mt19937_64& r, int i) { return or_null(r, low(m) + m - 1 - i % m); }},
      {"stride", [&](std::mt19937_64& r, int i) { return or_null(r, low((m - 1) * stride + 1) + (n - i) % m * stride); }},
      {"late outlier",
       [&](std::mt19937_64& r, int i) { return or_null(r, i == outlier_row ? outlier : low(m + 1) + i % m); }},
  };
  for (const auto& [name, shape] : shapes) {
    SCOPED_TRACE(name);
    auto db = roz::test::create_db(txn::SyncMode::Normal, 4096);
    auto w = begin_write(*db.manager);
    create_table(w, t);
    std::map<std::optional<std::int64_t>, std::pair<std::int64_t, std::int64_t>> model;  // count, sum
    for (int i = 0; i < n; ++i) {
      const std::optional<std::int64_t> g = shape(random, i);
      const std::int64_t v = static_cast<std::int64_t>(random() % 1000);
      write_row(w, t, {Value::integer(i), g ? Value::integer(*g) : Value(), Value::integer(v)});
      auto& [count, sum] = model[g];
      ++count;
      sum += v;
    }
    commit(std::move(w));
    txn::ReadTxn r = db.manager->begin_read();
    auto result = grouped(r, "SELECT g, count(*), sum(v) FROM t GROUP BY g");
    ASSERT_TRUE(result.has_value()) << "seed " << seed;
    std::vector<Row> expected;
    for (const auto& [g, totals] : model) {
      expected.push_back({g ? Value::integer(*g) : Value(), Value::integer(totals.first), Value::integer(totals.second)});
    }
    ASSERT_EQ(result->rows.size(), expected.size()) << "seed " << seed;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(shown(result->rows[i]), shown(expected[i])) << i << " seed " << seed;
    }
  }
}

// No write path stores a non-integer in an INTEGER column, so one met in
// the stored bytes is damage and fails the query.
TEST(StreamGroupBy, NonIntegerKeyFails) {
  const TableSchema& t = grouped_table();
  auto db = roz::test::create_db(txn::SyncMode::Normal, 4096);
  auto w = begin_write(*db.manager);
  create_table(w, t);
  write_row(w, t, {Value::integer(1), Value::integer(1), Value::integer(5)});
  write_row(w, t, {Value::integer(2), Value::real(1.5), Value::integer(5)});
  commit(std::move(w));
  txn::ReadTxn r = db.manager->begin_read();
  auto result = grouped(r, "SELECT g, count(*) FROM t GROUP BY g");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid value: GROUP BY key not integer");
}

}  // namespace
}  // namespace roz::sql
