#include "sql/executor/scan/stream_aggregate.h"

#include <gtest/gtest.h>

#include <limits>

#include "sql/executor/scan_fixture.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

using namespace testing;
using roz::test::begin_write;
using roz::test::commit;

std::string result_text(const std::expected<QueryResult, SqlError>& r) {
  if (!r) return "ERR " + r.error().message();
  std::string out;
  for (const Row& row : r->rows) out += "[" + shown(row) + "]";
  return out;
}

std::expected<QueryResult, SqlError> aggregate(txn::ReadTxn& r, const TableSchema& t, const char* sql,
                                               platform::WorkerPool& pool = platform::WorkerPool::shared()) {
  const SelectStmt select = select_of(sql);
  auto plan = plan_stream_aggregate(select, t, nullptr);
  EXPECT_TRUE(plan.has_value() && plan->has_value()) << sql;
  if (!plan || !*plan) return std::unexpected(SqlError::internal_fault("no plan"));
  return execute_stream_aggregate(r, select, t, **plan, pool);
}

TEST(StreamAggregate, RecognisesMergeableAggregates) {
  const TableSchema t = table_of(
      "t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer), column("b", ValueKind::Integer),
            column("r", ValueKind::Real), collated(column("name", ValueKind::Text), Collation::NoCase),
            with_default(column("d", ValueKind::Integer), "5"), with_default(column("n", ValueKind::Timestamp), "now()"),
            generated(column("g", ValueKind::Integer), "a * 2")},
      {0});
  const TableSchema text_key = table_of("k", {column("name", ValueKind::Text), column("a", ValueKind::Integer)}, {0});
  struct Case {
    const TableSchema* table;
    const char* sql;
    const char* verdict;  // "parallel", "sequential" or "none"
  };
  const Case cases[] = {
      {&t, "SELECT count(*), sum(a) FROM t WHERE b > 3", "parallel"},
      {&t, "SELECT count(a), min(name), max(id), sum(id) FROM t", "parallel"},
      {&t, "SELECT avg(a) FROM t", "sequential"},
      {&t, "SELECT sum(r) FROM t", "sequential"},
      {&t, "SELECT min(r) FROM t", "sequential"},
      {&t, "SELECT sum(d) FROM t", "parallel"},
      {&t, "SELECT COUNT(*) FROM t LIMIT 0", "parallel"},
      {&t, "SELECT count(DISTINCT a) FROM t", "none"},
      {&t, "SELECT sum(a) FILTER (WHERE a > 0) FROM t", "none"},
      {&t, "SELECT sum(a + 1) FROM t", "none"},
      {&t, "SELECT total(a) FROM t", "none"},
      {&t, "SELECT *, count(*) FROM t", "none"},
      {&t, "SELECT count(*) FROM t GROUP BY a", "none"},
      {&t, "SELECT max(n) FROM t", "none"},
      {&t, "SELECT max(g) FROM t", "none"},
      {&t, "SELECT a, count(*) FROM t", "none"},
      {&text_key, "SELECT min(name) FROM k", "none"},
  };
  for (const Case& c : cases) {
    auto plan = plan_stream_aggregate(select_of(c.sql), *c.table, nullptr);
    ASSERT_TRUE(plan.has_value()) << c.sql;
    const char* verdict = !*plan ? "none" : ((*plan)->parallel_safe ? "parallel" : "sequential");
    EXPECT_STREQ(verdict, c.verdict) << c.sql;
  }
  auto with_default = plan_stream_aggregate(select_of("SELECT sum(d), count(*) FROM t"), t, nullptr);
  ASSERT_TRUE(with_default && *with_default);
  EXPECT_EQ(show(*(*with_default)->inputs.defaults[0]), "5");
  EXPECT_EQ((*with_default)->aggregates[1].output_name, "COUNT(*)");
  auto counted = plan_stream_aggregate(select_of("SELECT count(*) FROM t WHERE a > 10"), t, nullptr);
  ASSERT_TRUE(counted && *counted);
  EXPECT_TRUE((*counted)->count_filter.has_value());
  const json::CancelFlag cancelled{true};
  EXPECT_TRUE(plan_stream_aggregate(select_of("SELECT sum(a) FROM t"), t, &cancelled).error().is_interrupted());
}

TEST(StreamAggregate, GroupByPlansAndScanLimits) {
  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("g", ValueKind::Integer),
                                       column("s", ValueKind::Text), column("a", ValueKind::Integer)},
                                 {0});
  auto grouped = plan_stream_group_by(select_of("SELECT g, count(*) FROM t GROUP BY g ORDER BY g DESC"), t);
  ASSERT_TRUE(grouped && *grouped);
  ASSERT_TRUE((*grouped)->order.has_value());
  EXPECT_EQ((*grouped)->order->front().output_ordinal, 0u);
  EXPECT_TRUE((*grouped)->order->front().descending);
  for (const char* sql : {"SELECT count(*) FROM t GROUP BY g ORDER BY g", "SELECT g, count(*) FROM t GROUP BY g LIMIT 5",
                          "SELECT s, count(*) FROM t GROUP BY s", "SELECT g, a FROM t GROUP BY g",
                          "SELECT g, count(*) FROM t WHERE a > 1 AND a < 5 GROUP BY g"}) {
    auto plan = plan_stream_group_by(select_of(sql), t);
    ASSERT_TRUE(plan.has_value()) << sql;
    EXPECT_FALSE(plan->has_value()) << sql;
  }
  EXPECT_EQ(plan_stream_group_by(select_of("SELECT g, count(*) FROM t GROUP BY g ORDER BY 3"), t).error().message(),
            "invalid value: ORDER BY position 3 out of range");

  struct Limit {
    const char* sql;
    std::optional<std::uint64_t> rows;
  };
  const Limit limits[] = {
      {"SELECT a FROM t ORDER BY id LIMIT 10 OFFSET 5", 15},
      {"SELECT a FROM t ORDER BY id DESC LIMIT 10", std::nullopt},
      {"SELECT a FROM t ORDER BY a LIMIT 10", std::nullopt},
      {"SELECT a FROM t LIMIT -3", 0},
      {"SELECT a FROM t LIMIT 9223372036854775807 OFFSET 9223372036854775807", 18446744073709551614ULL},
      {"SELECT a FROM t LIMIT 'x'", std::nullopt},
      {"SELECT a FROM t", std::nullopt},
      {"SELECT DISTINCT a FROM t LIMIT 3", std::nullopt},
      {"SELECT count(*) FROM t LIMIT 3", std::nullopt},
  };
  for (const Limit& l : limits) EXPECT_EQ(scan_row_limit(select_of(l.sql), t), l.rows) << l.sql;
}

TEST(StreamAggregate, ParallelScanEqualsOneThread) {
  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("a", ValueKind::Integer),
                                       collated(column("name", ValueKind::Text), Collation::NoCase)},
                                 {0});
  auto db = roz::test::create_db(txn::SyncMode::Normal, 4096);
  auto w = begin_write(*db.manager);
  create_table(w, t);
  const int n = 100000;
  std::int64_t sum = 0;
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  std::int64_t first_four = 0;
  for (int i = 0; i < n; ++i) {
    const std::int64_t a = (static_cast<std::int64_t>(i) * 7919) % 100003 - 50000;
    sum += a;
    low = std::min(low, a);
    high = std::max(high, a);
    if (i < 4) first_four += a;
    write_row(w, t, {Value::integer(i), Value::integer(a),
                     Value::text(i == 40000 ? "b" : (i == 50000 ? "B" : "c" + std::to_string(i % 97)))});
  }
  commit(std::move(w));
  txn::ReadTxn r = db.manager->begin_read();
  ASSERT_GE(r.leaf_pages(txn::name_bytes("t"))->size(), kParallelLeafThreshold);
  platform::WorkerPool one(1);
  platform::WorkerPool four(4);
  const char* sql = "SELECT count(*), sum(a), min(a), max(a), min(name), count(name) FROM t";
  auto scope = txn::read_counters::register_scope(*db.manager);
  const std::string alone = result_text(aggregate(r, t, sql, one));
  EXPECT_EQ(scope.value(), static_cast<std::uint64_t>(n));
  EXPECT_EQ(result_text(aggregate(r, t, sql, four)), alone);
  EXPECT_EQ(scope.value(), 2u * n);
  EXPECT_EQ(alone, "[100000, " + std::to_string(sum) + ", " + std::to_string(low) + ", " + std::to_string(high) +
                       ", 'b', 100000]");
  // The scan reads its leaves past the snapshot's page map, so a reader's
  // memory does not grow with the tables it aggregates.
  {
    txn::ReadTxn fresh = db.manager->begin_read();
    EXPECT_EQ(result_text(aggregate(fresh, t, sql, one)), alone);
    EXPECT_EQ(result_text(aggregate(fresh, t, sql, four)), alone);
    const auto leaves = r.leaf_pages(txn::name_bytes("t"));
    ASSERT_TRUE(leaves.has_value());
    std::size_t held = 0;
    for (const page::SharedPage& leaf : *leaves) {
      held += fresh.resident(leaf->page_id()) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(held, 0u);
  }
  EXPECT_EQ(result_text(aggregate(r, t, "SELECT avg(a), sum(a) FROM t WHERE id < 4", four)),
            "[" + show(Value::real(static_cast<double>(first_four) / 4)) + ", " + std::to_string(first_four) + "]");
  EXPECT_EQ(result_text(aggregate(r, t, "SELECT count(*), max(a) FROM t LIMIT 0", four)), "");
  EXPECT_EQ(result_text(aggregate(r, t, "SELECT count(*), max(a) FROM t OFFSET 1", four)), "");
  auto token = std::make_shared<buffer::CancelToken>();
  r.set_cancel_token(token);
  token->cancel();
  EXPECT_EQ(result_text(aggregate(r, t, sql, four)), "ERR the operation was cancelled");
}

TEST(StreamAggregate, OverflowEmptyTablesAndIndexCounts) {
  const TableSchema t = table_of("t", {column("id", ValueKind::Integer), column("x", ValueKind::Integer),
                                       column("y", ValueKind::Integer), column("z", ValueKind::Integer)},
                                 {0}, {index_on("xy", {"1", "2"})});
  auto db = roz::test::create_db();
  {
    auto w = begin_write(*db.manager);
    create_table(w, t);
    fill_indexes(w, t);
    commit(std::move(w));
  }
  {
    txn::ReadTxn r = db.manager->begin_read();
    EXPECT_EQ(result_text(aggregate(r, t, "SELECT count(*), sum(x), avg(x), min(x), max(x) FROM t")),
              "[0, NULL, NULL, NULL, NULL]");
  }
  {
    auto w = begin_write(*db.manager);
    ASSERT_TRUE(w.drop_table(txn::name_bytes("__idx_t_xy")));
    for (int i = 0; i < 300; ++i) {
      write_row(w, t, {Value::integer(i), Value::integer(i % 10), i % 4 == 0 ? Value::null() : Value::integer(i % 13),
                       Value::integer(std::numeric_limits<std::int64_t>::max() / 100)});
    }
    fill_indexes(w, t);
    commit(std::move(w));
  }
  txn::ReadTxn r = db.manager->begin_read();
  EXPECT_EQ(result_text(aggregate(r, t, "SELECT sum(z) FROM t")), "ERR integer overflow");
  EXPECT_EQ(result_text(aggregate(r, t, "SELECT sum(z) FROM t WHERE id < 100")), "[9223372036854775800]");
  // COUNT(*) over an index range reads index entries only; NULLs in y sort
  // first and are not counted.
  struct Count {
    const char* where;
    bool index_only;
  };
  for (const Count& c : {Count{"x = 5 AND y < 10", true}, Count{"x = 5 AND y > 2 AND y <= 9", true},
                         Count{"x = 5", true}, Count{"x = 5 AND y < 10 AND z = 1", false},
                         Count{"x > 2", true}, Count{"y > 3", false}}) {
    const std::string sql = std::string("SELECT count(*) FROM t WHERE ") + c.where;
    const Expr where = where_of(c.where);
    auto oracle = rows_where(r, t, &where);
    ASSERT_TRUE(oracle.has_value());
    auto scope = txn::read_counters::register_scope(*db.manager);
    txn::ReadTxn fresh = db.manager->begin_read();
    EXPECT_EQ(result_text(aggregate(fresh, t, sql.c_str())), "[" + std::to_string(oracle->size()) + "]") << c.where;
    EXPECT_EQ(scope.value() == 0, c.index_only) << c.where;
  }
  auto w = begin_write(*db.manager);
  const SelectStmt select = select_of("SELECT count(*), sum(y) FROM t WHERE x = 3");
  auto plan = plan_stream_aggregate(select, t, nullptr);
  std::int64_t y_sum = 0;
  for (int i = 3; i < 300; i += 10) y_sum += i % 4 == 0 ? 0 : i % 13;
  EXPECT_EQ(result_text(execute_stream_aggregate(w, select, t, **plan)), "[30, " + std::to_string(y_sum) + "]");
}

}  // namespace
}  // namespace roz::sql
