#include "sql/executor/explain/explain.h"

#include <gtest/gtest.h>

#include <map>

#include "sql/planner/planner_test_util.h"
#include "support/txn_fixture.h"

namespace roz::sql {
namespace {

using namespace testing;

class FixedCounts final : public RowCountSource {
 public:
  std::expected<std::optional<std::uint64_t>, SqlError> row_count(std::string_view table) override {
    if (fail) return std::unexpected(SqlError::interrupted());
    if (table == "t") return 3;
    if (table == "u") return 10;
    return std::optional<std::uint64_t>();
  }
  bool fail = false;
};

SchemaCache explain_schema() {
  SchemaCache schema;
  schema.put_table(table_of("t", {column("id", ValueKind::Integer), column("x", ValueKind::Integer),
                                  column("y", ValueKind::Integer), column("z", ValueKind::Text)},
                            {0}, {index_on("ix_y", {"2"})}));
  schema.put_table(table_of("u", {column("id", ValueKind::Integer), column("w", ValueKind::Integer)}, {0}));
  schema.put_table(table_of("c", {column("k", ValueKind::Integer)}, {0}));
  schema.put_view(ViewDef{"v", "SELECT * FROM t WHERE x > 0", {}});
  schema.put_view(ViewDef{"ordered", "SELECT * FROM t ORDER BY x", {}});
  schema.put_view(ViewDef{"named", "SELECT * FROM t", {"a", "b", "c", "d"}});
  return schema;
}

std::string lines_of(const std::expected<QueryResult, SqlError>& result) {
  if (!result) return "ERR " + result.error().message();
  EXPECT_EQ(result->columns, (std::vector<std::string>{"plan"}));
  std::string out;
  for (const Row& row : result->rows) out += std::string(row.front().as_text()) + "\n";
  return out;
}

std::string explained(const SchemaCache& schema, const char* sql, FixedCounts counts = {}) {
  auto statement = parse_statement(sql, false);
  EXPECT_TRUE(statement.has_value()) << sql << ": " << (statement ? "" : statement.error().message());
  if (!statement) return "";
  ExplainContext ctx{schema, counts};
  const Statement& inner = statement->is<Statement::Explain>() ? *statement->as<Statement::Explain>().inner : *statement;
  return lines_of(explain_statement(ctx, inner));
}

TEST(Explain, GoldenLines) {
  const SchemaCache schema = explain_schema();
  struct Case {
    const char* sql;
    const char* lines;
  };
  const Case cases[] = {
      {"EXPLAIN SELECT 1", "CONSTANT ROW\n"},
      {"EXPLAIN SELECT DISTINCT * FROM t WHERE x = 1 ORDER BY y, z LIMIT 10 OFFSET 5",
       "SCAN TABLE t rows=3\nFILTER\nDISTINCT\nSORT\nOFFSET 5\nLIMIT 10\n"},
      {"EXPLAIN SELECT * FROM t WHERE x = 1 ORDER BY y, z LIMIT 10 OFFSET 5",
       "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=3\nLIMIT\n"},
      {"EXPLAIN SELECT * FROM t WHERE id = 2", "SEARCH TABLE t USING PRIMARY KEY (id = 2) of 3 rows\n"},
      {"EXPLAIN SELECT x FROM t AS T2 WHERE y = 4 LIMIT $1", "SEARCH TABLE t AS t2 USING INDEX ix_y (y = ?) of 3 rows\nLIMIT\n"},
      {"EXPLAIN SELECT y FROM t WHERE y > 4", "SEARCH TABLE t USING INDEX ix_y (y > ?) of 3 rows COVERING\n"},
      {"EXPLAIN SELECT * FROM t WHERE x > 1 ORDER BY z DESC LIMIT 2 OFFSET 1",
       "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=3\nLIMIT\n"},
      {"EXPLAIN SELECT count(*) FROM t", "COUNT(*) FROM CATALOG over SCAN TABLE t rows=3\n"},
      {"EXPLAIN SELECT sum(x) FROM t WHERE y = 1",
       "STREAM AGGREGATE (fused scan+aggregate) over SEARCH TABLE t USING INDEX ix_y (y = ?) of 3 rows\n"},
      {"EXPLAIN SELECT * FROM t JOIN u ON t.id = u.id LEFT JOIN c ON c.k = u.w",
       "SCAN TABLE t rows=3\nSCAN TABLE u rows=10\nSCAN TABLE c\nJOIN u ON KEY (t.id = u.id)\nLEFT JOIN c ON KEY (c.k = u.w)\n"},
      {"EXPLAIN SELECT * FROM t AS a CROSS JOIN u AS b WHERE a.x IN (SELECT w FROM u)",
       "SCAN TABLE t AS a rows=3\nSCAN TABLE u AS b rows=10\nCROSS JOIN b\nSUBQUERY\nSUBQUERY\n"},
      {"EXPLAIN SELECT x, row_number() OVER () FROM t GROUP BY x ORDER BY x",
       "SCAN TABLE t rows=3\nWINDOW\nGROUP BY\nSORT\n"},
      {"EXPLAIN SELECT DISTINCT x FROM t LIMIT 'x'", "SCAN TABLE t rows=3\nDISTINCT\nLIMIT\n"},
      {"EXPLAIN SELECT x FROM v WHERE y = 1", "SEARCH TABLE t AS v USING INDEX ix_y (y = ?) of 3 rows\n"},
      {"EXPLAIN SELECT x FROM v AS w WHERE z = 'a'", "SCAN TABLE t AS w rows=3\nFILTER\n"},
      {"EXPLAIN SELECT x FROM ordered ORDER BY x LIMIT 3", "SCAN VIEW ordered\nSORT\nLIMIT\n"},
      {"EXPLAIN SELECT * FROM named", "SCAN VIEW named\n"},
      {"EXPLAIN SELECT x FROM t UNION ALL SELECT w FROM u INTERSECT SELECT k FROM c",
       "UNION ALL\n  SCAN TABLE t rows=3\n  INTERSECT\n    SCAN TABLE u rows=10\n    SCAN TABLE c\n"},
      {"EXPLAIN WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3), s AS (SELECT * FROM t) "
       "SELECT * FROM r JOIN s ON r.n = s.id ORDER BY n LIMIT 2",
       "WITH r AS\n  UNION ALL\n    CONSTANT ROW\n    SCAN CTE r\nWITH s AS\n  SCAN TABLE t rows=3\n"
       "SCAN CTE r\nSCAN CTE s\nJOIN s ON FILTER\nSORT\nLIMIT\n"},
      {"EXPLAIN CREATE VIEW MyView AS SELECT 1", "CREATE VIEW myview\n"},
      {"EXPLAIN DROP VIEW MyView", "DROP VIEW myview\n"},
      {"EXPLAIN ALTER TABLE MyTab RENAME TO Other", "ALTER TABLE MyTab RENAME TO Other\n"},
      {"EXPLAIN ALTER TABLE t RENAME COLUMN x TO x2", "ALTER TABLE t RENAME COLUMN x TO x2\n"},
      {"EXPLAIN ALTER TABLE t DISABLE TRIGGER ALL", "ALTER TABLE t DISABLE TRIGGER ALL\n"},
      {"EXPLAIN INSERT INTO T VALUES (1), (2), (3)", "INSERT INTO t (3 rows)\n"},
      {"EXPLAIN INSERT INTO t WITH q AS (SELECT * FROM u) SELECT * FROM q",
       "INSERT INTO t ... SELECT\n  WITH q AS\n    SCAN TABLE u rows=10\nSCAN CTE q\n"},
      {"EXPLAIN UPDATE t SET x = 1 WHERE id = 5", "UPDATE SEARCH TABLE t USING PRIMARY KEY (id = 5) of 3 rows\n"},
      {"EXPLAIN DELETE FROM u WHERE w > 2", "DELETE FROM SCAN TABLE u rows=10\n"},
      {"EXPLAIN SELECT * FROM nope", "ERR table 'nope' not found"},
      {"EXPLAIN SELECT * FROM t JOIN v ON t.id = v.id", "SCAN TABLE t rows=3\nSCAN VIEW v\nJOIN v ON FILTER\n"},
      {"EXPLAIN SELECT id FROM (SELECT id FROM t WHERE x = 1) s ORDER BY id",
       "SUBQUERY s\n  SCAN TABLE t rows=3\n  FILTER\nSCAN SUBQUERY s\nSORT\n"},
      {"EXPLAIN SELECT * FROM t JOIN (SELECT w FROM u) d ON d.w = t.x",
       "SCAN TABLE t rows=3\nSUBQUERY d\n  SCAN TABLE u rows=10\nJOIN d ON FILTER\n"},
      {"EXPLAIN SELECT t.id, l.w FROM t JOIN u ON u.id = t.x, LATERAL (SELECT w FROM u AS v2 WHERE v2.id = t.id) l "
       "WHERE t.y = 4",
       "SEARCH TABLE t USING INDEX ix_y (y = ?) of 3 rows\nSCAN TABLE u rows=10\nJOIN u ON KEY (u.id = t.x)\n"
       "LATERAL SUBQUERY l\n  SCAN TABLE u AS v2 rows=10\n  FILTER\nCROSS JOIN l\n"},
      {"EXPLAIN SELECT * FROM t, LATERAL (SELECT * FROM nope) l", "ERR table 'nope' not found"},
      {"EXPLAIN DELETE FROM Nope", "ERR table 'Nope' not found"},
      {"EXPLAIN SELECT * FROM t ORDER BY 7", "ERR invalid value: ORDER BY position 7 out of range"},
      {"EXPLAIN CREATE TABLE q (a INTEGER PRIMARY KEY)", "ERR unsupported: EXPLAIN for this statement type"},
      {"EXPLAIN EXPLAIN SELECT 1", "ERR unsupported: EXPLAIN EXPLAIN"},
  };
  for (const Case& c : cases) EXPECT_EQ(explained(schema, c.sql), c.lines) << c.sql;
  FixedCounts failing;
  failing.fail = true;
  EXPECT_EQ(explained(schema, "EXPLAIN SELECT * FROM t", failing), "ERR the operation was cancelled");
}

TEST(Explain, AnalyzeSuffixAndTheWriteTest) {
  auto db = roz::test::create_db();
  QueryResult result;
  result.columns = {"plan"};
  result.rows = {{Value::text("SCAN TABLE t")}, {Value::text("FILTER")}};
  AnalyzeStats stats;
  stats.seconds = 1;
  stats.nanos = 2345678;
  stats.emitted = 4;
  QueryResult first = result;
  append_analyze_suffix(first, stats);
  EXPECT_EQ(first.rows[0][0].as_text(), "SCAN TABLE t (actual time=1002.346ms emitted=4)");
  EXPECT_EQ(first.rows[1][0].as_text(), "FILTER");
  stats.scanned = 12;
  append_analyze_suffix(result, stats);
  EXPECT_EQ(result.rows[0][0].as_text(), "SCAN TABLE t (actual time=1002.346ms scanned=12 emitted=4)");
  QueryResult empty;
  append_analyze_suffix(empty, stats);
  EXPECT_TRUE(empty.rows.empty());

  AnalyzeTimer timer = analyze_start(txn::read_counters::register_scope(*db.manager));
  timer.scope.scope()->add(5);
  const AnalyzeStats measured = analyze_finish(std::move(timer), 2);
  EXPECT_EQ(measured.scanned, 5u);
  EXPECT_EQ(measured.emitted, 2u);
  EXPECT_FALSE(analyze_finish(analyze_start(txn::read_counters::register_scope(*db.manager)), 0).scanned);

  struct Case {
    const char* sql;
    bool writes;
  };
  for (const Case& c : {Case{"SELECT 1", false}, Case{"DELETE FROM t", true}, Case{"CREATE VIEW v AS SELECT 1", true},
                        Case{"WITH w AS (DELETE FROM t RETURNING id) SELECT * FROM w", true},
                        Case{"EXPLAIN ANALYZE UPDATE t SET x = 1", true}, Case{"EXPLAIN UPDATE t SET x = 1", false},
                        Case{"BEGIN", false}, Case{"TRUNCATE t", true}}) {
    auto statement = parse_statement(c.sql, false);
    ASSERT_TRUE(statement.has_value()) << c.sql;
    EXPECT_EQ(statement_modifies_data(*statement), c.writes) << c.sql;
  }
}

}  // namespace
}  // namespace roz::sql
