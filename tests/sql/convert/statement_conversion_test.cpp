#include "sql/convert/statement_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(StatementConversion, DropAndTruncate) {
  expect_statements({
      {"DROP TABLE a, b", "unsupported: multi-table DROP"},
      {"DROP VIEW a, b", "unsupported: multi-view DROP"},
      {"DROP MATERIALIZED VIEW a, b", "unsupported: multi-matview DROP"},
      {"DROP INDEX a, b", "unsupported: multi-index DROP"},
      {"DROP TABLE IF EXISTS a CASCADE", R"x(DropTable(DropTableStmt { name: "a", if_exists: true }))x"},
      {"DROP TABLE \"Main\".\"Users\"", R"x(DropTable(DropTableStmt { name: "Main.Users" }))x"},
      {"DROP MATERIALIZED VIEW m CASCADE", R"x(DropMaterializedView(DropMatviewStmt { name: "m", cascade: true }))x"},
      {"DROP INDEX CONCURRENTLY IF EXISTS i", R"x(DropIndex(DropIndexStmt { index_name: "i", if_exists: true }))x"},
      {"DROP SCHEMA s", "unsupported: statement type: DROP SCHEMA s"},
      {"DROP TRIGGER IF EXISTS Tr ON T", R"x(DropTrigger(DropTriggerStmt { name: "Tr", table: Some("T"), if_exists: true }))x"},
      {"TRUNCATE a, b CASCADE", "unsupported: TRUNCATE CASCADE"},
      {"TRUNCATE TABLE ONLY a, B RESTRICT", R"x(Truncate(TruncateStmt { tables: ["a", "B"] }))x"},
      {"TRUNCATE `a` PARTITION (p)", "unsupported: TRUNCATE PARTITION"},
      {"TRUNCATE `a` ON CLUSTER c", "unsupported: TRUNCATE ON CLUSTER"},
      {"TRUNCATE IF EXISTS `a`", "unsupported: TRUNCATE IF EXISTS"},
      {"TRUNCATE TABLE", "parse error: TRUNCATE requires at least one table"},
  });
}

TEST(StatementConversion, TransactionsAndSavepoints) {
  expect_statements({
      {"START TRANSACTION READ ONLY, READ WRITE", "Begin { access_mode: ReadWrite }"},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", "Begin { access_mode: Default }"},
      {"BEGIN READ ONLY", "Begin { access_mode: ReadOnly }"},
      {"END", "Commit"},
      {"COMMIT AND CHAIN", "unsupported: COMMIT AND CHAIN"},
      {"COMMIT AND NO CHAIN", "Commit"},
      {"ROLLBACK AND CHAIN", "unsupported: ROLLBACK AND CHAIN"},
      {"ROLLBACK TO SAVEPOINT \"Sp\"", R"x(RollbackTo("sp"))x"},
      {"SAVEPOINT \"MiXed\"", R"x(Savepoint("mixed"))x"},
      {"RELEASE Sp", R"x(ReleaseSavepoint("sp"))x"},
  });
}

TEST(StatementConversion, SetTimeZoneForms) {
  expect_statements({
      {"SET TIME ZONE 'UTC'", R"x(SetTimezone { zone: Named("UTC") })x"},
      {"SET timezone = 'UTC'", R"x(SetTimezone { zone: Named("UTC") })x"},
      {"SET TimeZone TO 'UTC'", R"x(SetTimezone { zone: Named("UTC") })x"},
      {"SET LOCAL timezone = 'UTC'", R"x(SetTimezone { zone: Named("UTC"), local: true })x"},
      {"SET LOCAL TIME ZONE DEFAULT", "SetTimezone { zone: Default, local: true }"},
      {"SET SESSION timezone = 'UTC'", R"x(SetTimezone { zone: Named("UTC") })x"},
      {"SET timezone = 'a', 'b'", "parse error: SET TIMEZONE expects exactly one value"},
      {"SET search_path = x", "unsupported: statement type: SET search_path = x"},
      {"SET pg.timezone = 'UTC'", "unsupported: statement type: SET pg.timezone = 'UTC'"},
  });
}

TEST(StatementConversion, ExplainOptions) {
  expect_statements({
      {"EXPLAIN (analyze) SELECT 1",
       "Explain { inner: Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }] }) "
       "}), analyze: true }"},
      {"EXPLAIN (ANALYZE false) SELECT 1",
       "Explain { inner: Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }] }) "
       "}) }"},
      {"EXPLAIN ANALYZE EXPLAIN SELECT 1",
       "Explain { inner: Explain { inner: Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: "
       "Literal(Integer(1)) }] }) }) }, analyze: true }"},
      {"EXPLAIN (ANALYZE, ANALYZE) SELECT 1", "parse error: EXPLAIN option ANALYZE was specified more than once"},
      {"EXPLAIN (FORMAT JSON) SELECT 1", "unsupported: EXPLAIN option FORMAT"},
      {"EXPLAIN (ANALYZE 'on') SELECT 1", "parse error: EXPLAIN option ANALYZE expects a boolean, got 'on'"},
      {"EXPLAIN VERBOSE SELECT 1", "unsupported: EXPLAIN VERBOSE"},
      {"EXPLAIN VERBOSE ANALYZE SELECT 1", "unsupported: EXPLAIN VERBOSE"},
      {"EXPLAIN QUERY PLAN SELECT 1 FROM `t`", "unsupported: EXPLAIN QUERY PLAN"},
      {"EXPLAIN ESTIMATE SELECT 1 FROM `t`", "unsupported: EXPLAIN ESTIMATE"},
      {"EXPLAIN FORMAT JSON SELECT 1 FROM `t`", "unsupported: EXPLAIN FORMAT JSON"},
      {"EXPLAIN FORMAT=JSON SELECT 1 FROM `t`", "unsupported: EXPLAIN FORMAT=JSON"},
      {"DESCRIBE SELECT 1", statement("EXPLAIN SELECT 1").c_str()},
      {"EXPLAIN SELECT * FROM t FOR UPDATE", "unsupported: query locking clause"},
  });
}

TEST(StatementConversion, ViewsStoreTheRenderedBody) {
  expect_statements({
      {"create view V (A, b) as select a from t where x > 1",
       R"x(CreateView(CreateViewStmt { name: "V", sql: "SELECT a FROM t WHERE x > 1", column_aliases: ["a", "b"] }))x"},
      {"CREATE OR REPLACE VIEW IF NOT EXISTS v AS SELECT 1",
       R"x(CreateView(CreateViewStmt { name: "v", sql: "SELECT 1", or_replace: true, if_not_exists: true }))x"},
      {"CREATE MATERIALIZED VIEW m AS SELECT a FROM t WITH NO DATA",
       R"x(CreateMaterializedView(CreateMatviewStmt { name: "m", select_sql: "SELECT a FROM t", select_parsed: )x"
       R"x(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: Column("a") }], from: "t" }) } }))x"},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1 WITH DATA",
       R"x(CreateMaterializedView(CreateMatviewStmt { name: "m", select_sql: "SELECT 1", select_parsed: SelectQuery { )x"
       R"x(body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }] }) }, with_data: true }))x"},
      {"CREATE VIEW v AS SELECT * FROM t FOR UPDATE", "unsupported: query locking clause"},
      // A body that would change data whenever the view is read.
      {"CREATE VIEW v AS WITH d AS (SELECT 1) DELETE FROM t RETURNING *",
       "parse error: matview body must be a SELECT statement"},
      {"CREATE MATERIALIZED VIEW m AS WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
       "parse error: matview body must be a SELECT statement"},
      // A client's view body is checked again, strictly.
      {"CREATE VIEW v AS SELECT u.a FROM t", "column 'u.a' not found"},
  });
  EXPECT_EQ(statement("CREATE VIEW v AS SELECT u.a FROM t", true),
            R"x(CreateView(CreateViewStmt { name: "v", sql: "SELECT u.a FROM t" }))x");
}

TEST(StatementConversion, OtherStatementsAreRefused) {
  expect_statements({
      {"GRANT SELECT ON t TO bob", "unsupported: statement type: GRANT SELECT ON t TO bob"},
      {"COPY t FROM 'f'", "unsupported: statement type: COPY t FROM 'f'"},
      {"CREATE FUNCTION f() RETURNS int", "unsupported: statement type: CREATE FUNCTION f() RETURNS int"},
      {"SHOW x", "unsupported: statement type: SHOW x"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
