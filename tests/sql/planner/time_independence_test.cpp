#include "sql/planner/time_independence.h"

#include <gtest/gtest.h>

#include "sql/planner/planner_test_util.h"
#include "support/txn_fixture.h"

namespace roz::sql {
namespace {

using namespace testing;

// A loaded catalog, so that the system tables are registered.
SchemaCache loaded_schema() {
  auto db = roz::test::create_db();
  txn::ReadTxn r = db.manager->begin_read();
  ReadTxnCatalog source(r);
  auto schema = load_catalog(nullptr, source);
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().message());
  return std::move(*schema);
}

TEST(TimeIndependence, Verdicts) {
  SchemaCache schema = loaded_schema();
  schema.put_table(table_of("t", {column("a", ValueKind::Integer), column("b", ValueKind::Integer),
                                  column("emb", DataType::vector(2))},
                            {0}));
  schema.put_table(table_of("clocked", {column("a", ValueKind::Integer),
                                        with_default(column("at", ValueKind::Timestamp), "now()")},
                            {0}));
  schema.put_table(table_of("pg_matviews", {column("a", ValueKind::Integer)}, {0}));
  schema.put_view(ViewDef{"v", "SELECT * FROM v2", {}});
  schema.put_view(ViewDef{"v2", "SELECT now() AS n", {}});
  schema.put_view(ViewDef{"plain", "SELECT a FROM t WHERE b > 1", {}});
  schema.put_view(ViewDef{"loop1", "SELECT * FROM loop2", {}});
  schema.put_view(ViewDef{"loop2", "SELECT * FROM loop1", {}});
  schema.put_view(ViewDef{"broken", "SELECT FROM WHERE", {}});
  schema.put_matview(MatviewDef{"mv", "SELECT now()", "__mv_mv", 0, true});
  struct Case {
    const char* sql;
    bool independent;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE b = $1", true},
      {"SELECT a, lower(CAST(b AS TEXT)) FROM t ORDER BY a LIMIT 3", true},
      {"SELECT now()", false},
      {"SELECT a FROM t WHERE b < random()", false},
      {"SELECT a FROM clocked", false},
      {"SELECT a FROM t ORDER BY emb <-> $1", false},
      {"SELECT * FROM v", false},
      {"SELECT * FROM plain p JOIN plain q ON p.a = q.a", true},
      {"SELECT * FROM loop1", true},
      {"SELECT * FROM broken", false},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r", true},
      {"WITH RECURSIVE r(n) AS (SELECT 1 INTERSECT SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r", false},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < random()) SELECT * FROM r", false},
      {"WITH clocked AS (SELECT 1 AS a) SELECT a FROM clocked", true},
      {"SELECT a FROM nowhere", false},
      {"SELECT * FROM pg_timezone_names", false},
      {"SELECT * FROM timezone_names", false},
      {"SELECT * FROM pg_matviews", true},
      {"SELECT * FROM mv", true},
      {"SELECT a FROM t WHERE a IN (SELECT a FROM clocked)", false},
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM t WHERE b = 2)", true},
      {"SELECT a, row_number() OVER (ORDER BY b) FROM t", true},
      {"SELECT * FROM (SELECT now() AS x) AS d", false},
      {"WITH w AS (INSERT INTO t VALUES (1, 2, NULL) RETURNING a) SELECT * FROM w", false},
  };
  for (const Case& c : cases) {
    auto statement = parse_statement(c.sql, false);
    ASSERT_TRUE(statement.has_value()) << c.sql << ": " << statement.error().message();
    TimeIndependenceTest test{schema, {}, {}};
    EXPECT_EQ(is_time_independent_query(test, statement->as<SelectQuery>()), c.independent) << c.sql;
    EXPECT_TRUE(test.cte_names.empty()) << c.sql;
  }
}

}  // namespace
}  // namespace roz::sql
