// Where statements run: each kind in the transaction it needs (reads in a
// snapshot, writes behind the single writer), cached plans renewed after the
// catalog changed, and the per-statement gate in front of cached plans.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/connection/cached_execution.h"
#include "sql/connection/connection.h"
#include "support/catalog_fixture.h"

namespace roz::sql {
namespace {

constexpr std::string_view kWriterBusy = "storage error: a write transaction is already active";
constexpr std::string_view kTransactionFailed =
    "an earlier statement of this transaction failed after changing rows; only ROLLBACK, or ROLLBACK "
    "TO a savepoint taken before that statement, makes the transaction usable again";

Connection open(const std::shared_ptr<core::Database>& db) {
  auto c = Connection::open(db);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

void ok(Connection& c, std::string_view sql) {
  auto r = c.execute(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

std::vector<std::string> columns_of(Connection& c, std::string_view sql) {
  auto r = c.query(sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
  return r ? r->columns : std::vector<std::string>{};
}

// While another connection holds the writer, what needs only a snapshot
// runs and everything that writes is refused by the writer, never run in a
// read snapshot.
TEST(Routing, EachKindTakesTheTransactionItNeeds) {
  auto db = test::memory_database();
  Connection setup = open(db);
  for (const char* sql : {"CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)", "INSERT INTO t VALUES (1, 'x')",
                          "CREATE INDEX t_b ON t (b)", "CREATE VIEW v AS SELECT a FROM t",
                          "CREATE MATERIALIZED VIEW mv AS SELECT a FROM t", "CREATE UNIQUE INDEX mv_a ON mv (a)",
                          "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN UPDATE t SET b = 'y'; END"}) {
    ok(setup, sql);
  }
  Connection holder = open(db);
  ok(holder, "BEGIN");
  Connection c = open(db);

  for (const char* sql : {"SELECT a FROM t", "SELECT a FROM v", "SELECT a FROM mv", "EXPLAIN SELECT a FROM t",
                          "EXPLAIN DELETE FROM t", "EXPLAIN ANALYZE SELECT a FROM t", "SHOW TRIGGERS",
                          "SHOW MATERIALIZED VIEWS", "WITH w AS (SELECT a FROM t) SELECT a FROM w"}) {
    auto r = c.execute(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  for (const char* sql : {
           "INSERT INTO t VALUES (2, 'y')",
           "INSERT INTO t SELECT a + 10, b FROM t",
           "UPDATE t SET b = 'z'",
           "DELETE FROM t",
           "TRUNCATE t",
           "WITH d AS (DELETE FROM t RETURNING a) SELECT a FROM d",
           "EXPLAIN ANALYZE DELETE FROM t",
           "CREATE TABLE u (a INTEGER PRIMARY KEY)",
           "CREATE TEMP TABLE u (a INTEGER PRIMARY KEY)",
           "DROP TABLE t",
           "ALTER TABLE t ADD COLUMN c INTEGER",
           "CREATE INDEX t_a2 ON t (a)",
           "CREATE INDEX CONCURRENTLY t_a2 ON t (a)",
           "DROP INDEX t_b",
           "REINDEX TABLE t",
           "CREATE VIEW v2 AS SELECT a FROM t",
           "DROP VIEW v",
           "CREATE MATERIALIZED VIEW mv2 AS SELECT a FROM t",
           "REFRESH MATERIALIZED VIEW mv",
           "REFRESH MATERIALIZED VIEW CONCURRENTLY mv",
           "DROP MATERIALIZED VIEW mv",
           "CREATE TRIGGER tr2 AFTER DELETE ON t FOR EACH ROW BEGIN UPDATE t SET b = 'y'; END",
           "DROP TRIGGER tr",
       }) {
    auto r = c.execute(sql);
    ASSERT_FALSE(r.has_value()) << sql << " ran without the writer";
    EXPECT_EQ(r.error().message(), kWriterBusy) << sql;
    EXPECT_FALSE(c.in_transaction()) << sql;
  }
  ok(holder, "ROLLBACK");
  auto tables = c.tables();
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->size(), 2u);  // t and mv, nothing half-made
}

// A cached text keeps its parse across a catalog change, but never its old
// plan: the change is seen whether this connection or another committed it.
TEST(Routing, CachedPlansAreRenewedAfterTheCatalogChanges) {
  auto db = test::memory_database();
  Connection c = open(db);
  Connection other = open(db);
  ok(c, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  const std::string select = "SELECT * FROM t";
  const std::string insert = "INSERT INTO t VALUES ($1, $2)";
  const Value row1[] = {Value::integer(1), Value::text("x")};
  ASSERT_TRUE(c.execute_params(insert, row1).has_value());
  EXPECT_EQ(columns_of(c, select), (std::vector<std::string>{"a", "b"}));
  const CacheEntry* entry = const_cast<StatementCache&>(c.state().statement_cache).find(select);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->plan, nullptr);
  const Statement* parsed = entry->statement.get();

  ok(c, "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7");
  EXPECT_EQ(columns_of(c, select), (std::vector<std::string>{"a", "b", "c"}));
  entry = const_cast<StatementCache&>(c.state().statement_cache).find(select);
  EXPECT_EQ(entry->statement.get(), parsed);

  // Another connection replaces the table with one of another layout; the
  // cached INSERT must write rows of the new layout.
  ok(other, "DROP TABLE t");
  ok(other, "CREATE TABLE t (b TEXT, a INTEGER PRIMARY KEY)");
  const Value row2[] = {Value::text("y"), Value::integer(2)};
  auto inserted = c.execute_params(insert, row2);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  auto rows = c.query(select);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].as_text(), "y");
  EXPECT_EQ(rows->rows[0][1].as_integer(), 2);
}

// A text whose shape gets no plan is not planned again on every run, until
// the catalog changes: an UPDATE of an indexed column has none, and gets one
// once the index is gone.
TEST(Routing, ATextWithoutAPlanIsTriedAgainAfterTheCatalogChanges) {
  auto db = test::memory_database();
  Connection c = open(db);
  ok(c, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  ok(c, "CREATE INDEX t_b ON t (b)");
  ok(c, "INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  const std::string update = "UPDATE t SET b = b || '+' WHERE a = $1";
  const Value key[] = {Value::integer(1)};
  auto entry_of = [&] { return const_cast<StatementCache&>(c.state().statement_cache).find(update); };
  for (int run = 0; run < 2; ++run) {
    auto updated = c.execute_params(update, key);
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    ASSERT_NE(entry_of(), nullptr);
    EXPECT_EQ(entry_of()->plan, nullptr);
    EXPECT_TRUE(entry_of()->no_plan);
  }
  ok(c, "DROP INDEX t_b");
  ASSERT_TRUE(c.execute_params(update, key).has_value());
  EXPECT_NE(entry_of()->plan, nullptr);
  EXPECT_FALSE(entry_of()->no_plan);
  auto rows = c.query("SELECT b FROM t ORDER BY a");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0].as_text(), "x+++");
  EXPECT_EQ(rows->rows[1][0].as_text(), "y");
}

// Cached plans pass the same gate as parsed statements: a write
// transaction poisoned by a failed change refuses them, and a compiled plan
// never runs outside a transaction.
TEST(Routing, CachedPlansPassTheStatementGate) {
  auto db = test::memory_database();
  Connection c = open(db);
  ok(c, "CREATE TABLE t (a INTEGER PRIMARY KEY)");
  ok(c, "INSERT INTO t VALUES (1)");
  const std::string select = "SELECT a FROM t";
  ASSERT_TRUE(c.query(select).has_value());
  ASSERT_NE(const_cast<StatementCache&>(c.state().statement_cache).find(select)->plan, nullptr);

  ok(c, "BEGIN");
  auto failed = c.execute("INSERT INTO t SELECT 2 UNION ALL SELECT 1");
  ASSERT_FALSE(failed.has_value());
  auto refused = c.query(select);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kTransactionFailed);
  ok(c, "ROLLBACK");
  auto rows = c.query(select);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->rows.size(), 1u);

  const CacheEntry* entry = const_cast<StatementCache&>(c.state().statement_cache).find(select);
  ConnectionState& state = const_cast<ConnectionState&>(c.state());
  auto outside = execute_cached(state, c.database(), *entry->statement, *entry->plan, {});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "invalid value: compiled statement has no admitted transaction");
}

// The listings: ANN cache status names what it cannot find, and a schema
// refresh inside an open transaction leaves the transaction's view alone.
TEST(Routing, ListingsAndSchemaRefresh) {
  auto db = test::memory_database();
  Connection c = open(db);
  Connection other = open(db);
  ok(c, "CREATE TABLE Docs (id INTEGER PRIMARY KEY, emb VECTOR(2))");
  auto none = c.ann_cache_status("DOCS", "Emb");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  auto no_table = c.ann_cache_status("Nope", "emb");
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(no_table.error().message(), "table 'Nope' not found");
  auto no_column = c.ann_cache_status("docs", "Vec");
  ASSERT_FALSE(no_column.has_value());
  EXPECT_EQ(no_column.error().message(), "column 'Vec' not found");

  ok(c, "BEGIN READ ONLY");
  ok(other, "CREATE TABLE late (a INTEGER PRIMARY KEY)");
  ASSERT_TRUE(c.refresh_schema().has_value());
  EXPECT_EQ(c.tables()->size(), 1u);
  ok(c, "COMMIT");
  ASSERT_TRUE(c.refresh_schema().has_value());
  EXPECT_EQ(c.tables()->size(), 2u);
}

}  // namespace
}  // namespace roz::sql
