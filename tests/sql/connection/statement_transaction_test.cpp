// A statement that a fault unwinds through (an exhausted heap or any other
// exception, injected at a chosen step of the executor or the write path)
// leaves no transaction behind it. Run with none open, the statement's own
// transaction ends with it: the connection holds none afterwards, the data
// and the catalog are as before, a later read sees what another
// connection committed meanwhile, and a later write is kept across a
// reopen. Inside BEGIN the transaction stays open, as after any failed
// statement: usable when the statement had changed nothing, so the rows
// before and after it commit, and poisoned when it had, so that none of its
// writes can commit. Every entry point that opens a transaction is run:
// plain and parameterised statements, a script, DDL, the literal INSERT and
// cached-plan paths, a statement owning its transaction and the recovery
// batch.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "sql/connection/connection.h"
#include "sql/executor/from/join_sources.h"
#include "sql/executor/query/cte.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"
#include "txn/fault_sites.h"

namespace roz::sql {
namespace {

using platform::FaultKind;

constexpr const char* kPoisoned =
    "an earlier statement of this transaction failed after changing rows; only ROLLBACK, or ROLLBACK "
    "TO a savepoint taken before that statement, makes the transaction usable again";
constexpr const char* kRolledBack =
    "the transaction was rolled back: an earlier statement of it failed after changing rows, so none "
    "of its changes were committed";
constexpr const char* kJoinOutOfMemory = "out of memory while building a join result";
constexpr const char* kJoin = "SELECT x.id * 100 + y.id, y.a FROM t x JOIN t y ON x.a = y.a";

void run(Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

// The rows of a query, one line each, values separated by "|".
std::string rows(Connection& c, const std::string& sql) {
  auto result = c.query(sql);
  if (!result) return "ERROR " + result.error().message();
  std::string out;
  for (const Row& row : result->rows) {
    for (std::size_t i = 0; i < row.size(); ++i) out += (i != 0 ? "|" : "") + format_value(row[i]);
    out += '\n';
  }
  return out;
}

// What a failed statement must leave as it was: the rows and the catalog
// (as the schema cache shows it).
std::string contents(Connection& c) {
  return rows(c, "SELECT * FROM t2 ORDER BY id") +
         rows(c, "SELECT table_name FROM information_schema.tables ORDER BY table_name") +
         rows(c, "SELECT matviewname FROM pg_matviews ORDER BY 1");
}

struct Fault {
  std::string_view site;
  std::uint64_t passes;
  FaultKind kind;
};

// Runs `step` with the fault armed; the text of what left it (an
// allocation failure's, or the injected exception's), "no fault" when
// nothing did.
std::string faulted(const Fault& fault, const std::function<void()>& step) {
  platform::arm_fault(fault.site, fault.passes, fault.kind);
  std::string what = "no fault";
  try {
    step();
  } catch (const std::exception& e) {
    what = e.what();
  }
  EXPECT_TRUE(platform::fault_fired()) << fault.site;
  platform::disarm_fault();
  return what;
}

struct Case {
  const char* name;
  Fault fault;
  std::function<void(Connection&)> statement;
  std::string what;
  // The statement had changed the transaction when the fault came.
  bool changed = false;
  bool inside_begin = true;  // also run inside BEGIN
};

std::vector<Case> cases() {
  const std::string insert_join = std::string("INSERT INTO t2 ") + kJoin;
  const std::vector<Value> one = {Value::integer(1)};
  return {
      {"INSERT ... SELECT over a join", {kJoinFaultSite, 0, FaultKind::OutOfMemory},
       [=](Connection& c) { (void)c.execute(insert_join); }, kJoinOutOfMemory},
      {"the same with a $1 parameter", {kJoinFaultSite, 0, FaultKind::OutOfMemory},
       [=](Connection& c) {
         (void)c.execute_params("INSERT INTO t2 SELECT x.id * 100 + y.id, y.a + $1 FROM t x JOIN t y ON x.a = y.a",
                                one);
       },
       kJoinOutOfMemory},
      {"a script", {kJoinFaultSite, 0, FaultKind::OutOfMemory},
       [=](Connection& c) { (void)c.execute_script("SELECT count(*) FROM t; " + insert_join); }, kJoinOutOfMemory},
      {"CREATE MATERIALIZED VIEW over the join", {kJoinFaultSite, 0, FaultKind::OutOfMemory},
       [](Connection& c) { (void)c.execute(std::string("CREATE MATERIALIZED VIEW mv AS ") + kJoin); },
       kJoinOutOfMemory},
      {"a SELECT", {kJoinFaultSite, 0, FaultKind::OutOfMemory}, [](Connection& c) { (void)c.query(kJoin); },
       kJoinOutOfMemory},
      {"a recursive CTE inside an INSERT", {kRecursiveCteFaultSite, 2, FaultKind::OutOfMemory},
       [](Connection& c) {
         (void)c.execute(
             "INSERT INTO t2 WITH RECURSIVE g(n) AS (SELECT 10 UNION ALL SELECT n + 1 FROM g WHERE n < 20) "
             "SELECT n, n FROM g");
       },
       "out of memory while evaluating recursive CTE 'g'"},
      {"an exception after the first row of an INSERT ... SELECT", {txn::kInsertFaultSite, 1, FaultKind::Exception},
       [](Connection& c) { (void)c.execute("INSERT INTO t2 SELECT id + 10, a FROM t"); }, "injected fault", true},
      {"out of memory after the first row of an INSERT ... SELECT", {txn::kInsertFaultSite, 1, FaultKind::OutOfMemory},
       [](Connection& c) { (void)c.execute("INSERT INTO t2 SELECT id + 10, a FROM t"); },
       "out of memory while running INSERT", true},
      {"the literal INSERT path", {txn::kInsertFaultSite, 0, FaultKind::OutOfMemory},
       [](Connection& c) { (void)c.execute("INSERT INTO t2 VALUES (7, 7)"); }, "out of memory while running INSERT"},
      {"the cached-plan path", {txn::kInsertFaultSite, 0, FaultKind::Exception},
       [](Connection& c) {
         (void)c.execute_params("INSERT INTO t2 VALUES ($1, $2)", std::vector<Value>{Value::integer(8), Value::integer(8)});
       },
       "injected fault"},
      {"the implicit commit", {txn::kCommitFaultSite, 0, FaultKind::OutOfMemory},
       [](Connection& c) { (void)c.execute("UPDATE t2 SET a = 5 WHERE id = 1"); }, "out of memory while running UPDATE",
       false, false},
      // Its tree is made before the catalog row that fails.
      {"CREATE TABLE", {txn::kInsertFaultSite, 0, FaultKind::Exception},
       [](Connection& c) { (void)c.execute("CREATE TABLE t3 (id INTEGER PRIMARY KEY)"); }, "injected fault", true},
      {"CREATE INDEX CONCURRENTLY", {txn::kInsertFaultSite, 0, FaultKind::OutOfMemory},
       [](Connection& c) { (void)c.execute("CREATE INDEX CONCURRENTLY t2_a ON t2 (a)"); },
       "out of memory while running CREATE INDEX", false, false},
      {"the recovery batch", {txn::kInsertFaultSite, 0, FaultKind::Exception},
       [](Connection& c) {
         (void)c.execute_recovery_statement("INSERT INTO t2 VALUES ($1, $2)",
                                            std::vector<Value>{Value::integer(9), Value::integer(9)});
       },
       "injected fault", false, false},
  };
}

Connection open_connection(const std::shared_ptr<core::Database>& db) {
  auto c = Connection::open(db);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

void run_case(const Case& c, bool inside_begin) {
  test::TempDir dir;
  const std::string path = dir.file("faults.db");
  std::string expected;
  {
    auto db = test::cheap_builder(path).create();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    Connection conn = open_connection(*db);
    Connection other = open_connection(*db);
    for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
                            "CREATE TABLE t2 (id INTEGER PRIMARY KEY, a INTEGER)",
                            "INSERT INTO t VALUES (1, 1), (2, 1), (3, 1)", "INSERT INTO t2 VALUES (1, 1)"}) {
      run(conn, sql);
    }
    if (inside_begin) {
      run(conn, "BEGIN");
      run(conn, "INSERT INTO t2 VALUES (100, 100)");
    }
    const std::string before = contents(conn);

    EXPECT_EQ(faulted(c.fault, [&] { c.statement(conn); }), c.what);

    if (!inside_begin) {
      EXPECT_FALSE(conn.in_transaction());
      EXPECT_FALSE(conn.state().statement_owns_transaction);
      EXPECT_FALSE(conn.state().transaction_timestamp.has_value());
      EXPECT_EQ(contents(conn), before);
    } else {
      ASSERT_TRUE(conn.in_transaction());
      if (c.changed) {
        EXPECT_EQ(rows(conn, "SELECT count(*) FROM t2"), std::string("ERROR ") + kPoisoned);
        auto committed = conn.execute("COMMIT");
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error().message(), kRolledBack);
        EXPECT_FALSE(conn.in_transaction());
        expected = "1|1\n";
      } else {
        EXPECT_EQ(contents(conn), before);
        run(conn, "INSERT INTO t2 VALUES (150, 150)");
        run(conn, "COMMIT");
        expected = "1|1\n100|100\n150|150\n";
      }
    }
    if (expected.empty()) expected = "1|1\n";
    // A later read sees what another connection committed since.
    run(other, "INSERT INTO t VALUES (4, 2)");
    EXPECT_EQ(rows(conn, "SELECT count(*) FROM t"), "4\n");
    // And a later write is kept.
    auto written = conn.execute("INSERT INTO t2 VALUES (200, 200)");
    ASSERT_TRUE(written.has_value()) << written.error().message();
    ASSERT_NE(written->affected(), nullptr);
    EXPECT_EQ(written->affected()->count, 1u);
    expected += "200|200\n";
    EXPECT_FALSE(conn.in_transaction());
  }
  auto db = test::cheap_builder(path).open();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  Connection reopened = open_connection(*db);
  EXPECT_EQ(rows(reopened, "SELECT * FROM t2 ORDER BY id"), expected);
  EXPECT_EQ(rows(reopened, "SELECT table_name FROM information_schema.tables ORDER BY table_name"), "t\nt2\n");
}

TEST(StatementTransaction, AFaultThroughAStatementLeavesNoTransactionBehind) {
  for (const Case& c : cases()) {
    {
      SCOPED_TRACE(std::string(c.name) + ", no transaction open");
      run_case(c, false);
    }
    if (c.inside_begin) {
      SCOPED_TRACE(std::string(c.name) + ", inside BEGIN");
      run_case(c, true);
    }
  }
}

// A fault through COMMIT ends the explicit transaction as a rollback
// would: none of its rows or its DDL kept, its clock gone, and the
// connection's next statements in transactions of their own.
TEST(StatementTransaction, AFaultThroughCommitEndsTheExplicitTransaction) {
  auto db = test::memory_database();
  Connection c = open_connection(db);
  run(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  run(c, "BEGIN");
  run(c, "INSERT INTO t VALUES (1, 1)");
  run(c, "CREATE TABLE t3 (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(faulted({txn::kCommitFaultSite, 0, FaultKind::Exception}, [&] { (void)c.execute("COMMIT"); }),
            "injected fault");
  EXPECT_FALSE(c.in_transaction());
  EXPECT_FALSE(c.state().transaction_timestamp.has_value());
  EXPECT_FALSE(c.state().transaction_time_zone.has_value());
  EXPECT_EQ(rows(c, "SELECT count(*) FROM t"), "0\n");
  EXPECT_EQ(rows(c, "SELECT table_name FROM information_schema.tables ORDER BY 1"), "t\n");
  run(c, "INSERT INTO t VALUES (2, 2)");
  run(c, "CREATE TABLE t3 (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(rows(c, "SELECT id FROM t"), "2\n");
}

// The catalog cache a failed DDL statement changed comes back as it was,
// so the same statement runs afterwards, and the session clock a failed
// recovery batch fixed is gone.
TEST(StatementTransaction, TheCacheAndTheClockAreRestoredAfterAFault) {
  auto db = test::memory_database();
  Connection c = open_connection(db);
  run(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  run(c, "INSERT INTO t VALUES (1, 1), (2, 1)");
  const std::uint64_t generation = c.state().schema.generation();
  EXPECT_EQ(faulted({kJoinFaultSite, 0, FaultKind::OutOfMemory},
                    [&] { (void)c.execute(std::string("CREATE MATERIALIZED VIEW mv AS ") + kJoin); }),
            kJoinOutOfMemory);
  EXPECT_EQ(c.state().schema.get_matview("mv"), nullptr);
  EXPECT_GE(c.state().schema.generation(), generation);
  run(c, std::string("CREATE MATERIALIZED VIEW mv AS ") + kJoin);
  EXPECT_EQ(rows(c, "SELECT count(*) FROM mv"), "4\n");

  EXPECT_EQ(faulted({txn::kInsertFaultSite, 0, FaultKind::Exception},
                    [&] { (void)c.execute("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)"); }),
            "injected fault");
  EXPECT_TRUE(c.state().temp_tables.empty());
  EXPECT_TRUE(c.state().schema.aliases().empty());
  run(c, "CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(c.state().temp_tables.size(), 1u);
}

}  // namespace
}  // namespace roz::sql
