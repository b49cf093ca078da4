#include "sql/executor/query/streamed_aggregate.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/query_fixture.h"
#include "sql/planner/planner_test_util.h"
#include "sql/schema/schema_builders.h"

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
