// The session state machine: opening, transaction control, savepoints and
// session time zones, with the statements that run without any executor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "buffer/cancel_token.h"
#include "sql/connection/connection.h"
#include "sql/connection/read_budget_scope.h"
#include "sql/connection/statement_execution.h"
#include "sql/frontend/parse_statement.h"
#include "support/catalog_fixture.h"

namespace roz::sql {
namespace {

struct Step {
  std::string sql;
  std::string error;  // empty: must succeed
};

void run_steps(Connection& c, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    auto result = c.execute(step.sql);
    if (step.error.empty()) {
      EXPECT_TRUE(result.has_value()) << step.sql << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << step.sql << " should fail with " << step.error;
      EXPECT_EQ(result.error().message(), step.error) << step.sql;
    }
  }
}

Connection open(const std::shared_ptr<core::Database>& db) {
  auto c = Connection::open(db);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

std::vector<std::string> savepoint_names(const Connection& c) {
  std::vector<std::string> out;
  for (const auto& s : c.state().savepoints) out.push_back(s.name);
  return out;
}

TEST(Session, OpensFreshAndConnectionsHaveDistinctIds) {
  auto db = test::memory_database();
  Connection a = open(db);
  Connection b = open(db);
  EXPECT_EQ(a.state().time_zone.name, "UTC");
  EXPECT_FALSE(a.in_transaction());
  EXPECT_TRUE(a.state().savepoints.empty());
  EXPECT_EQ(a.state().statement_cache.size(), 0u);
  EXPECT_NE(a.id() & 0xFFFF'FFFFu, b.id() & 0xFFFF'FFFFu);
}

TEST(Session, TransactionControlRefusals) {
  const std::vector<std::vector<Step>> cases = {
      {{"COMMIT", "no active transaction"}},
      {{"ROLLBACK", "no active transaction"}},
      {{"SAVEPOINT a", "no active transaction"}},
      {{"RELEASE SAVEPOINT a", "no active transaction"}},
      {{"ROLLBACK TO a", "no active transaction"}},
      {{"SET LOCAL TIME ZONE 'UTC'", "no active transaction"}},
      {{"BEGIN", ""}, {"BEGIN", "transaction already active"}, {"ROLLBACK", ""}},
      {{"BEGIN READ ONLY", ""}, {"SAVEPOINT a", "no active transaction"}, {"COMMIT", ""}},
      {{"BEGIN", ""}, {"ROLLBACK TO nope", "savepoint 'nope' does not exist"}, {"COMMIT", ""}},
      {{"BEGIN", ""}, {"RELEASE SAVEPOINT nope", "savepoint 'nope' does not exist"}, {"ROLLBACK", ""}},
      {{"SET TIME ZONE 'Mars/Olympus'", "invalid timezone: Mars/Olympus: not a recognized IANA name or ISO-8601 offset"}},
      {{"BEGIN READ ONLY", ""},
       {"CREATE TABLE t (a INTEGER PRIMARY KEY)", "unsupported: cannot execute mutating statement inside a read-only transaction"},
       {"CREATE TEMP TABLE t (a INTEGER PRIMARY KEY)",
        "unsupported: cannot execute mutating statement inside a read-only transaction"},
       {"EXPLAIN ANALYZE DELETE FROM t",
        "unsupported: EXPLAIN ANALYZE of a mutating statement inside a read-only transaction"},
       {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
        "unsupported: cannot execute mutating statement inside a read-only transaction"},
       {"ROLLBACK", ""}},
      {{"CREATE TABLE __temp_1_x (a INTEGER PRIMARY KEY)",
        "invalid value: table name \"__temp_1_x\" begins with the reserved prefix \"__temp_\""},
       {"CREATE TABLE __PK_t (a INTEGER PRIMARY KEY)",
        "invalid value: table name \"__PK_t\" begins with the reserved prefix \"__pk_\""},
       {"ALTER TABLE t RENAME TO __annseg_t",
        "invalid value: table name \"__annseg_t\" begins with the reserved prefix \"__annseg_\""}},
  };
  auto db = test::memory_database();
  for (const auto& steps : cases) {
    Connection c = open(db);
    run_steps(c, steps);
    EXPECT_FALSE(c.in_transaction()) << steps.front().sql;
  }
}

TEST(Session, TimeZonesFollowTheTransaction) {
  struct Case {
    std::vector<std::string> statements;
    std::string zone_after;
  };
  const std::vector<Case> cases = {
      {{"BEGIN", "SET TIME ZONE 'Europe/Paris'", "ROLLBACK"}, "UTC"},
      {{"BEGIN", "SET TIME ZONE 'Europe/Paris'", "COMMIT"}, "Europe/Paris"},
      {{"BEGIN", "SET LOCAL TIME ZONE '+05:00'", "COMMIT"}, "UTC"},
      {{"SET TIME ZONE 'Asia/Tokyo'", "BEGIN", "SET LOCAL TIME ZONE 'Europe/Paris'", "ROLLBACK"}, "Asia/Tokyo"},
      {{"BEGIN", "SET TIME ZONE 'Asia/Tokyo'", "SET LOCAL TIME ZONE 'Europe/Paris'", "COMMIT"}, "Asia/Tokyo"},
      {{"BEGIN", "SET TIME ZONE 'Asia/Tokyo'", "SAVEPOINT s", "SET TIME ZONE 'Europe/Paris'", "ROLLBACK TO s",
        "COMMIT"},
       "Asia/Tokyo"},
      {{"BEGIN READ ONLY", "SET TIME ZONE 'Europe/Paris'", "COMMIT"}, "Europe/Paris"},
      {{"SET TIME ZONE 5.5"}, "+05:30"},
      {{"SET TIME ZONE -8"}, "-08:00"},
      {{"SET TIME ZONE '  Europe/Paris  '"}, "Europe/Paris"},
      {{"SET TIME ZONE 'Europe/Paris'", "SET TIME ZONE DEFAULT"}, "UTC"},
  };
  auto db = test::memory_database();
  for (const Case& c : cases) {
    Connection conn = open(db);
    for (const std::string& sql : c.statements) {
      auto r = conn.execute(sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    }
    EXPECT_EQ(conn.state().time_zone.name, c.zone_after) << c.statements.back();
    EXPECT_FALSE(conn.in_transaction());
  }
}

TEST(Session, SavepointStack) {
  auto db = test::memory_database();
  Connection c = open(db);
  run_steps(c, {{"BEGIN", ""}, {"SAVEPOINT a", ""}, {"SAVEPOINT b", ""}, {"SAVEPOINT a", ""}});
  EXPECT_EQ(savepoint_names(c), (std::vector<std::string>{"a", "b", "a"}));
  // The innermost of a repeated name: it stays, nothing below it goes.
  run_steps(c, {{"ROLLBACK TO a", ""}});
  EXPECT_EQ(savepoint_names(c), (std::vector<std::string>{"a", "b", "a"}));
  run_steps(c, {{"ROLLBACK TO b", ""}});
  EXPECT_EQ(savepoint_names(c), (std::vector<std::string>{"a", "b"}));
  run_steps(c, {{"SAVEPOINT c", ""}, {"RELEASE SAVEPOINT b", ""}});
  EXPECT_EQ(savepoint_names(c), (std::vector<std::string>{"a"}));
  run_steps(c, {{"ROLLBACK TO c", "savepoint 'c' does not exist"}, {"COMMIT", ""}});
  EXPECT_TRUE(c.state().savepoints.empty());
}

TEST(Session, OneWriterAcrossConnections) {
  auto db = test::memory_database();
  auto first = std::make_unique<Connection>(open(db));
  Connection second = open(db);
  run_steps(*first, {{"BEGIN", ""}});
  run_steps(second, {{"BEGIN", "storage error: a write transaction is already active"},
                     {"BEGIN READ ONLY", ""},
                     {"COMMIT", ""}});
  // Opening needs no writer when no constraint index is missing.
  Connection third = open(db);
  // Dropping a connection rolls its transaction back and frees the writer.
  first.reset();
  run_steps(second, {{"BEGIN", ""}, {"ROLLBACK", ""}});
}

TEST(Session, CancellationRefusesAllButTheEndingStatements) {
  auto db = test::memory_database();
  Connection c = open(db);
  run_steps(c, {{"BEGIN", ""}, {"SAVEPOINT s", ""}});
  auto token = std::make_shared<buffer::CancelToken>();
  db->set_cancel(token);
  token->cancel();
  run_steps(c, {{"SET TIME ZONE 'Europe/Paris'", "the operation was cancelled"},
                {"SAVEPOINT t", ""},
                {"RELEASE SAVEPOINT t", ""},
                {"ROLLBACK TO s", ""},
                // COMMIT refuses a transaction whose token tripped, and says
                // that it is gone.
                {"COMMIT",
                 "the transaction was rolled back: an earlier statement of it was cancelled after changing rows, so "
                 "none of its changes were committed"},
                {"BEGIN", "the operation was cancelled"},
                {"ROLLBACK", "no active transaction"}});
  EXPECT_EQ(c.state().time_zone.name, "UTC");
  db->set_cancel(nullptr);
  run_steps(c, {{"BEGIN", ""}, {"ROLLBACK", ""}, {"BEGIN", ""}});
  // ROLLBACK under a tripped token is done, and the catalog is back.
  db->set_cancel(token);
  run_steps(c, {{"ROLLBACK", ""}});
  db->set_cancel(nullptr);
  run_steps(c, {{"CREATE TABLE after_rollback (id INTEGER PRIMARY KEY)", ""}});
}

// A cancel that lands after a statement of BEGIN wrote its rows spoils the
// transaction, also once the token is taken away: every later statement
// says so, ROLLBACK TO a savepoint taken before that statement goes on,
// COMMIT says that it rolled back, and after ROLLBACK statements run again.
TEST(Session, ACancelAfterRowsWereWrittenSpoilsTheTransactionUntilRolledBack) {
  constexpr const char* kSpoiled =
      "an earlier statement of this transaction was cancelled after changing rows; only ROLLBACK, or "
      "ROLLBACK TO a savepoint taken before that statement, makes the transaction usable again";
  auto db = test::memory_database();
  Connection c = open(db);
  auto insert = parse_statement("INSERT INTO t VALUES (2)", false);
  ASSERT_TRUE(insert.has_value());
  // The INSERT runs through the statement gate as any statement does; the
  // token trips once its row is written.
  const auto cancelled_insert = [&] {
    auto token = std::make_shared<buffer::CancelToken>();
    db->set_cancel(token);
    ConnectionState& state = const_cast<ConnectionState&>(c.state());
    auto write_then_cancel = [&]() -> StatementResult {
      auto written = with_statement_context(state, *db, *insert, {});
      token->cancel();
      return written;
    };
    auto result = run_gated(state, *db, *insert, false, write_then_cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the operation was cancelled");
    db->set_cancel(nullptr);
  };
  run_steps(c, {{"CREATE TABLE t (id INTEGER PRIMARY KEY)", ""}, {"BEGIN", ""}, {"INSERT INTO t VALUES (1)", ""},
                {"SAVEPOINT s", ""}});
  cancelled_insert();
  run_steps(c, {{"SELECT count(*) FROM t", kSpoiled},
                {"INSERT INTO t VALUES (3)", kSpoiled},
                {"ROLLBACK TO s", ""},
                {"INSERT INTO t VALUES (3)", ""}});
  cancelled_insert();
  run_steps(c, {{"COMMIT",
                 "the transaction was rolled back: an earlier statement of it was cancelled after "
                 "changing rows, so none of its changes were committed"},
                {"ROLLBACK", "no active transaction"},
                {"BEGIN", ""}});
  cancelled_insert();
  run_steps(c, {{"ROLLBACK", ""}, {"INSERT INTO t VALUES (4)", ""}});
  auto rows = c.query("SELECT id FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].as_integer(), 4);
}

TEST(Session, StatementCache) {
  auto db = test::memory_database();
  Connection c = open(db);
  auto text = [](int i) { return "SET TIME ZONE 'UTC'" + std::string(static_cast<std::size_t>(i), ' '); };
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.execute(text(i)).has_value());
  EXPECT_EQ(c.state().statement_cache.size(), 64u);
  ASSERT_TRUE(c.execute(text(0)).has_value());  // now the most recent
  ASSERT_TRUE(c.execute(text(64)).has_value());
  EXPECT_EQ(c.state().statement_cache.size(), 64u);
  EXPECT_TRUE(c.state().statement_cache.contains(text(0)));
  EXPECT_FALSE(c.state().statement_cache.contains(text(1)));
  EXPECT_TRUE(c.state().statement_cache.contains(text(64)));

  // Schema statements that change what names mean are parsed every time.
  (void)c.execute("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  (void)c.execute("DROP TABLE t");
  EXPECT_FALSE(c.state().statement_cache.contains("CREATE TABLE t (a INTEGER PRIMARY KEY)"));
  EXPECT_FALSE(c.state().statement_cache.contains("DROP TABLE t"));

  const Value two[] = {Value::integer(1), Value::integer(2)};
  auto mismatch = c.execute_params("SELECT $3", two);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "parameter count mismatch: expected 3, got 2");
  EXPECT_TRUE(c.state().statement_cache.contains("SELECT $3"));
}

TEST(Session, BoundedQueriesAreReadOnlySelects) {
  auto db = test::memory_database();
  Connection c = open(db);
  ReadBudgetScope scope(nullptr);
  for (const char* sql : {"INSERT INTO t VALUES (1)", "EXPLAIN SELECT 1", "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d"}) {
    auto r = c.query(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().message(), "unsupported: bounded queries accept read-only SELECT statements only") << sql;
  }
  EXPECT_FALSE(c.in_transaction());
}

TEST(Session, ReadBudgetPopOfAnEmptyStackIsAnError) {
  auto popped = read_budget_pop_scope();
  ASSERT_FALSE(popped.has_value());
  EXPECT_EQ(popped.error().message(), "invalid value: internal error: read-budget scope stack remains balanced");
}

TEST(Session, RecoveryBatchChecksBeforeRunning) {
  auto db = test::memory_database();
  Connection c = open(db);
  const std::vector<RecoveryStatement> counted = {{"DELETE FROM t WHERE a = $2", {Value::integer(1)}}};
  auto r = c.execute_recovery_batch(counted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "parameter count mismatch: expected 2, got 1");
  ASSERT_TRUE(c.execute("BEGIN").has_value());
  auto active = c.execute_recovery_statement("DELETE FROM t", {});
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().message(), "transaction already active");
}

}  // namespace
}  // namespace roz::sql

namespace roz::sql {
namespace {

QueryResult rows_of(Connection& c, std::string_view sql) {
  auto r = c.query(sql);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : QueryResult{};
}

TEST(Session, QueriesAndShowForms) {
  auto db = test::memory_database();
  Connection c = open(db);
  QueryResult one = rows_of(c, "SELECT 1 AS a");
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.columns, (std::vector<std::string>{"a"}));
  for (const char* sql : {"SHOW TRIGGERS", "  show triggers ;", "SHOW TRIGGERS ON Some_Table", "SHOW TRIGGERS ON it's",
                          "SHOW TRIGGERS ON x' OR '1'='1", "show materialized views;;", "ShOw TrIgGeRs;",
                          "\n\tShow Materialized VIEWS"}) {
    auto r = c.execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    ASSERT_NE(r->query_result(), nullptr) << sql;
    EXPECT_TRUE(r->query_result()->rows.empty()) << sql;
  }
  for (const char* sql : {"SHOW TRIGGERS ON ;", "SHOW  MATERIALIZED VIEWS", "SHO", "SHOWTRIGGERS"}) {
    EXPECT_FALSE(c.execute(sql).has_value()) << sql << " is no SHOW form";
  }
  // A transaction fixes the clock every statement in it reads.
  ASSERT_TRUE(c.execute("BEGIN READ ONLY").has_value());
  const QueryResult first = rows_of(c, "SELECT NOW()");
  const QueryResult second = rows_of(c, "SELECT NOW()");
  ASSERT_TRUE(c.execute("COMMIT").has_value());
  ASSERT_EQ(first.rows.size(), 1u);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(first.rows[0][0].as_timestamp(), second.rows[0][0].as_timestamp());
}

}  // namespace
}  // namespace roz::sql
