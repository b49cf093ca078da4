#include "sql/executor/query/streamed_aggregate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/query_fixture.h"
#include "sql/planner/planner_test_util.h"
#include "sql/schema/schema_builders.h"
#include "support/connection_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using testing::QueryDb;

// t(id key, a INTEGER, big INTEGER, r REAL, s TEXT NOCASE, iv INTERVAL),
// an index on a; NULLs in every column but the key.
void create_t(QueryDb& db) {
  using namespace testing;
  const TableSchema t = table_of("t",
                                 {column("id", ValueKind::Integer), column("a", ValueKind::Integer),
                                  column("big", ValueKind::Integer), column("r", ValueKind::Real),
                                  collated(column("s", ValueKind::Text), Collation::NoCase),
                                  column("iv", ValueKind::Interval)},
                                 {0}, {index_on("t_a", {"1"})});
  const std::int64_t nine = 9'000'000'000'000'000'000;
  const char* texts[] = {"x", "X", "yy", "Zzz", "x"};
  std::vector<Row> rows;
  for (int i = 1; i <= 9; ++i) {
    rows.push_back({Value::integer(i), i == 4 ? Value() : Value::integer(i % 3),
                    i <= 3 ? Value::integer(i == 3 ? -nine : nine) : Value(),
                    i % 4 == 0 ? Value() : Value::real(0.1 * i), i == 7 ? Value() : Value::text(texts[i % 5]),
                    i == 2 ? Value() : Value::interval(Interval{i, 2 * i, 1000 * i})});
  }
  db.create(t, rows);
}

// Every statement is answered as over the same rows collected whole (a CTE
// that is not inlined goes through the grouping stage), in the snapshot and
// in the write transaction; `streamed` says whether the running form
// answers it rather than declining (errors decline and are reported again
// by the general path).
TEST(StreamedAggregate, AnswersAsTheGroupingStageOverAllRows) {
  QueryDb db;
  create_t(db);
  struct Case {
    const char* select;  // "... FROM {} ..."
    bool streamed;
  };
  const Case cases[] = {
      {"SELECT sum(length(s)), max(length(s)), count(*) FROM {}", true},
      {"SELECT min(s), max(s), min(upper(s)) FROM {}", true},
      {"SELECT count(DISTINCT s), count(DISTINCT upper(s) COLLATE BINARY), sum(DISTINCT a) FROM {}", true},
      {"SELECT sum(big), sum(big + 0), avg(big) FROM {}", true},
      {"SELECT sum(r), avg(r * 2), sum(a + r), avg(a) FROM {}", true},
      {"SELECT sum(iv), avg(iv), max(iv) FROM {}", true},
      {"SELECT count(*) FILTER (WHERE a = 1), sum(a) FILTER (WHERE r > 0.3), count() FILTER (WHERE s = 'X') FROM {}",
       true},
      {"SELECT json_agg(a), jsonb_agg(DISTINCT s), json_object_agg(s, a), jsonb_object_agg(id, r) FROM {}", true},
      {"SELECT id, s, sum(a) + max(a) * 2 AS mixed, count(a) FROM {}", true},
      {"SELECT sum(a) FROM {} WHERE id > 3", true},
      {"SELECT count(*), sum(length(s)) FROM {} WHERE a = 2", true},
      {"SELECT max(s), sum(a) FROM {} WHERE id IN (2, 5, 9, 40) AND a > 0", true},
      {"SELECT count(*), max(s), json_agg(a), sum(a), id FROM {} WHERE id > 100", true},
      {"SELECT DISTINCT max(a) FROM {} ORDER BY max(a) DESC LIMIT 1 OFFSET 0", true},
      {"SELECT sum(a) FROM {} LIMIT 0", true},
      {"SELECT sum(a) FROM {} ORDER BY 1 OFFSET 1", true},
      {"SELECT sum(s || '') FROM {}", false},
      {"SELECT sum(big) FILTER (WHERE big > 0) FROM {}", false},
      {"SELECT sum(CASE WHEN id = 1 THEN iv ELSE a END) FROM {}", false},
      {"SELECT max(a), 1 / 0 FROM {}", false},
      {"SELECT sum(a) FILTER (WHERE s / 2 > 0) FROM {}", false},
      // Grouped: the groups in key order, each showing its first row.
      {"SELECT a, count(*), sum(big), min(s), max(r), avg(a), count(s) FROM {} GROUP BY a", true},
      {"SELECT s, count(*), json_agg(id), sum(DISTINCT a) FROM {} GROUP BY s ORDER BY count(*) DESC, s", true},
      {"SELECT a + 1 AS k, sum(a) FILTER (WHERE id > 2), max(iv) FROM {} GROUP BY k HAVING count(*) > 2", true},
      {"SELECT id % 2, s, count(*) FROM {} WHERE id > 1 GROUP BY 1, 2 ORDER BY 3 DESC LIMIT 3 OFFSET 1", true},
      {"SELECT DISTINCT count(*) FROM {} GROUP BY r IS NULL, a", true},
      {"SELECT a FROM {} GROUP BY a, a", true},
      {"SELECT id < 3, sum(big) FROM {} GROUP BY 1", false},
      {"SELECT a AS k, count(*) AS c FROM {} GROUP BY a HAVING c > 1", false},
      {"SELECT a, count(*) FROM {} GROUP BY 2", false},
      {"SELECT a, sum(s || '') FROM {} GROUP BY a", false},
      {"SELECT a, count(*) FROM {} GROUP BY nothing", false},
  };
  auto with = [](const char* select, const std::string& source) {
    std::string sql = select;
    sql.replace(sql.find("{}"), 2, source);
    return sql;
  };
  const std::string collected = "c";
  for (const Case& c : cases) {
    const std::string direct = with(c.select, "t");
    const std::string expected =
        db.run("WITH c AS (SELECT * FROM t ORDER BY id) " + with(c.select, collected));
    EXPECT_EQ(db.run(direct), expected) << direct;
    EXPECT_EQ(db.run_in_write(direct), expected) << direct;

    const SchemaCache& cache = db.schema();
    txn::ReadTxn r = db.database().begin_read();
    QueryContext context(r, cache);
    auto streamed = execute_streamed_aggregate(context, *cache.get_table("t"), testing::select_of(direct));
    ASSERT_TRUE(streamed.has_value()) << direct;
    EXPECT_EQ(streamed->has_value(), c.streamed) << direct << " -> " << expected;
  }
}

// Random grouped statements over many groups (keys equal across kinds and
// under NOCASE, NULL keys, sums that overflow in some groups, FILTER and
// DISTINCT, HAVING, ORDER BY and LIMIT over the groups) give the rows or
// the error of the grouping stage over all rows, in the snapshot and in the
// write transaction.
TEST(StreamedAggregate, RandomGroupingsAgreeWithTheGroupingStage) {
  using namespace testing;
  const std::uint64_t seed = roz::test::storage_seed("StreamedAggregate.RandomGroupings");
  std::mt19937_64 rng(seed);
  QueryDb db;
  const TableSchema u = table_of("u",
                                 {column("id", ValueKind::Integer), column("g", ValueKind::Integer),
                                  column("r", ValueKind::Real), collated(column("n", ValueKind::Text), Collation::NoCase),
                                  column("big", ValueKind::Integer), column("v", ValueKind::Integer)},
                                 {0});
  const char* const texts[] = {"a", "A", "b", "B ", "ab", "AB", ""};
  const std::int64_t huge = 4'000'000'000'000'000'000;
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < 2000; ++i) {
    auto maybe_null = [&](Value v) { return rng() % 11 == 0 ? Value() : std::move(v); };
    const std::int64_t g = static_cast<std::int64_t>(rng() % 600) - 300;
    rows.push_back({Value::integer(i), maybe_null(Value::integer(g)),
                    maybe_null(Value::real(static_cast<double>(rng() % 40) / 4)),
                    maybe_null(Value::text(texts[rng() % std::size(texts)])),
                    maybe_null(Value::integer(rng() % 40 == 0 ? (rng() % 2 == 0 ? huge : -huge)
                                                              : static_cast<std::int64_t>(rng() % 100))),
                    maybe_null(Value::integer(static_cast<std::int64_t>(rng() % 1000) - 500))});
  }
  db.create(u, rows);
  // The first `kIntegerKeys` keys and `kIntegerAggregates` aggregates are
  // integer expressions of INTEGER columns, which also take the stored-bytes
  // walk; half of the rounds draw from them alone.
  const char* const keys[] = {"g", "g + 1", "g * 3 - v, g IS NULL", "big * 3", "n", "g, n", "g % 7",
                              "CASE WHEN id % 2 = 0 THEN g % 9 ELSE g % 9 + 0.0 END", "r", "big % 3, g IS NULL",
                              "n || 'x'", "g / 50, r > 4", "v % 13 * g"};
  const char* const aggregates[] = {"count(*)", "count(v)", "sum(v)", "sum(big)", "max(v) - min(v)", "avg(big)", "id",
                                    "sum(g * v)", "max(v - g)", "count(big + 1)", "avg(r)", "min(n)", "max(n)",
                                    "min(r)", "sum(r) + max(v)", "count(DISTINCT g)", "sum(v) FILTER (WHERE id % 3 = 0)",
                                    "json_agg(v)", "sum(v / (v % 4))"};
  constexpr std::size_t kIntegerKeys = 4;
  constexpr std::size_t kIntegerAggregates = 10;
  const char* const wheres[] = {"", " WHERE id > 700", " WHERE g < 100", " WHERE v % 2 = 0", " WHERE g + v > 0 AND id < 1500"};
  const char* const havings[] = {"", "", " HAVING count(*) > 1", " HAVING sum(v) > 0"};
  const char* const orders[] = {"", "", " ORDER BY 2 DESC", " ORDER BY count(*), 1 LIMIT 20 OFFSET 3"};
  const SchemaCache& cache = db.schema();
  int answered = 0;
  int done = 0;
  for (; roz::test::more_rounds(done, 150, answered); ++done) {
    const bool integers = rng() % 2 == 0;
    const std::string key = keys[rng() % (integers ? kIntegerKeys : std::size(keys))];
    std::string select = "SELECT " + key;
    for (std::uint64_t a = 1 + rng() % 3; a > 0; --a) {
      select += std::string(", ") + aggregates[rng() % (integers ? kIntegerAggregates : std::size(aggregates))];
    }
    const std::string tail = std::string(wheres[rng() % std::size(wheres)]) + " GROUP BY " + key +
                             havings[rng() % std::size(havings)] + orders[rng() % std::size(orders)];
    const std::string direct = select + " FROM u" + tail;
    const std::string expected = db.run("WITH c AS (SELECT * FROM u ORDER BY id) " + select + " FROM c" + tail);
    ASSERT_EQ(db.run(direct), expected) << direct << " (seed " << seed << ")";
    ASSERT_EQ(db.run_in_write(direct), expected) << direct << " (seed " << seed << ")";
    txn::ReadTxn r = db.database().begin_read();
    QueryContext context(r, cache);
    auto streamed = execute_streamed_aggregate(context, *cache.get_table("u"), select_of(direct));
    ASSERT_TRUE(streamed.has_value()) << direct;
    answered += streamed->has_value() ? 1 : 0;
  }
  EXPECT_GT(answered, done / 4) << "seed " << seed;
}

// Rows stored before a column was added read its DEFAULT: the stored-bytes
// program declines them and they take the decoded path, among rows it
// computes, each group still showing its first row. A VIRTUAL column is
// computed on the decoded rows.
class StreamedGroupingTest : public roz::test::ConnectionFixture {};

TEST_F(StreamedGroupingTest, RowsOlderThanAColumnAgreeWithTheGroupingStage) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v INTEGER, x INTEGER GENERATED ALWAYS AS (g * 2) VIRTUAL)");
  for (int i = 0; i < 60; ++i) {
    exec("INSERT INTO t (id, g, v) VALUES (" + std::to_string(i) + ", " + std::to_string(i % 7) + ", " +
         std::to_string(i * 3) + ")");
  }
  exec("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7");
  for (int i = 60; i < 120; ++i) {
    exec("INSERT INTO t (id, g, v, w) VALUES (" + std::to_string(i) + ", " + std::to_string(i % 5) + ", " +
         std::to_string(i) + ", " + (i % 4 == 0 ? std::string("NULL") : std::to_string(i % 9)) + ")");
  }
  const char* const cases[] = {
      "SELECT w, count(*), sum(g), id FROM {} GROUP BY w",
      "SELECT g + w, sum(w), min(v), max(id) FROM {} WHERE w > 3 GROUP BY 1",
      "SELECT g, max(w), v FROM {} WHERE id > 40 GROUP BY g ORDER BY 2, 1",
      "SELECT g, count(w) FROM {} WHERE id < 90 GROUP BY g HAVING sum(w) > 20",
      "SELECT x + w, sum(x), count(*) FROM {} WHERE x > 2 GROUP BY 1",
  };
  for (const char* c : cases) {
    std::string direct = c;
    direct.replace(direct.find("{}"), 2, "t");
    std::string general = "WITH c AS (SELECT * FROM t ORDER BY id) " + std::string(c);
    general.replace(general.find("{}"), 2, "c");
    EXPECT_EQ(row_lines(direct), row_lines(general)) << direct;
  }
}

TEST(StreamedAggregate, DeclinesWhatTheGroupingStageAloneAnswers) {
  QueryDb db;
  create_t(db);
  const char* declined[] = {
      "SELECT count(*) FROM t HAVING count(*) > 1",
      "SELECT *, count(*) FROM t",
      "SELECT sum(a), row_number() OVER () FROM t",
      "SELECT id FROM t",
      "SELECT json_object_agg(DISTINCT s, a) FROM t",
  };
  const SchemaCache& cache = db.schema();
  for (const char* sql : declined) {
    txn::ReadTxn r = db.database().begin_read();
    QueryContext context(r, cache);
    auto streamed = execute_streamed_aggregate(context, *cache.get_table("t"), testing::select_of(sql));
    ASSERT_TRUE(streamed.has_value()) << sql;
    EXPECT_FALSE(streamed->has_value()) << sql;
  }
  auto cancelled = std::make_shared<buffer::CancelToken>();
  cancelled->cancel();
  EXPECT_EQ(db.run("SELECT sum(length(s)) FROM t", cancelled), "ERROR " + SqlError::interrupted().message());
}

}  // namespace
}  // namespace roz::sql
