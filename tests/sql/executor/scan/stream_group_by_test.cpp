#include "sql/executor/scan/stream_group_by.h"

#include <gtest/gtest.h>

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

// Random groups against a model: the NULL group first, then ascending keys.
// Besides a few keys met often, enough distinct ones (extremes included) for
// the group table to grow several times.
TEST(StreamGroupBy, EqualsModel) {
  const std::uint64_t seed = roz::test::storage_seed("StreamGroupBy.EqualsModel");
  std::mt19937_64 random(seed);
  const TableSchema& t = grouped_table();
  auto db = roz::test::create_db(txn::SyncMode::Normal, 4096);
  auto w = begin_write(*db.manager);
  create_table(w, t);
  std::map<std::optional<std::int64_t>, std::pair<std::int64_t, std::int64_t>> model;  // count, sum
  const int n = roz::test::rounds(3000);
  for (int i = 0; i < n; ++i) {
    const std::int64_t pick = static_cast<std::int64_t>(random() % 7) - 3;
    const std::int64_t wide = random() % 50 == 0 ? (random() % 2 == 0 ? INT64_MIN : INT64_MAX)
                                                 : static_cast<std::int64_t>(random() % 4000) - 2000;
    const std::optional<std::int64_t> g = pick == 3 ? std::nullopt : std::optional<std::int64_t>(i % 2 == 0 ? pick : wide);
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
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(shown(result->rows[i]), shown(expected[i])) << i;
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
