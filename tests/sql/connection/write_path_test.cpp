// Statements that write, through the connection's internals: the
// literal-INSERT path sharing one cache entry, the recovery batch and EXPLAIN
// ANALYZE of a SELECT and an INSERT. The transaction states over writes are
// in the statement files.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "buffer/cancel_token.h"
#include "sql/connection/connection.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/stored_expr.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

// t (a INTEGER PRIMARY KEY, b TEXT), written straight into the catalog.
std::shared_ptr<core::Database> database_with_table() {
  auto db = test::memory_database();
  std::vector<ColumnDef> columns(2);
  columns[0].name = "a";
  columns[0].data_type = ValueKind::Integer;
  columns[0].nullable = false;
  columns[1].name = "b";
  columns[1].data_type = ValueKind::Text;
  columns[1].position = 1;
  auto table = TableSchema::create("t", std::move(columns), {0}, {}, {}, {}, {});
  EXPECT_TRUE(table.has_value());
  test::write_catalog(*db, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(save_table_schema(w, *table).has_value());
    ASSERT_TRUE(w.create_table(txn::name_bytes("t")).has_value());
  });
  return db;
}

std::vector<std::int64_t> keys(Connection& c) {
  auto r = c.query("SELECT a FROM t ORDER BY a");
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::int64_t> out;
  if (r) {
    for (const Row& row : r->rows) out.push_back(row[0].as_integer());
  }
  return out;
}

TEST(WritePath, LiteralInsertsShareOneParsedStatement) {
  auto db = database_with_table();
  auto c = Connection::open(db);
  ASSERT_TRUE(c.has_value());
  const std::string rewritten = "INSERT INTO t VALUES ($1, $2)";
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1, 'x')").has_value());
  const CacheEntry* entry = const_cast<StatementCache&>(c->state().statement_cache).find(rewritten);
  ASSERT_NE(entry, nullptr);
  const Statement* parsed = entry->statement.get();
  EXPECT_EQ(entry->literal_form, LiteralForm::Allowed);
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (2, 'it''s')").has_value());
  entry = const_cast<StatementCache&>(c->state().statement_cache).find(rewritten);
  EXPECT_EQ(entry->statement.get(), parsed) << "the second INSERT was parsed again";
  EXPECT_EQ(c->state().statement_cache.size(), 1u);
  auto texts = c->query("SELECT b FROM t WHERE a = 2");
  ASSERT_TRUE(texts.has_value());
  ASSERT_EQ(texts->rows.size(), 1u);
  EXPECT_EQ(texts->rows[0][0].as_text(), "it's");
}

TEST(WritePath, RecoveryBatchIsAllOrNothingAndUncancelled) {
  auto db = database_with_table();
  auto c = Connection::open(db);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1, 'a'), (3, 'c')").has_value());
  // The DELETE ran; the INSERT that fails takes it back with it.
  const std::vector<RecoveryStatement> failing = {{"DELETE FROM t WHERE a = $1", {Value::integer(3)}},
                                                  {"INSERT INTO t VALUES ($1, 'b')", {Value::integer(1)}}};
  auto r = c->execute_recovery_batch(failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "duplicate primary key");
  EXPECT_EQ(keys(*c), (std::vector<std::int64_t>{1, 3}));
  EXPECT_FALSE(c->in_transaction());
  // A statement of another kind anywhere refuses the batch before its
  // first statement runs.
  const std::vector<RecoveryStatement> refused = {{"DELETE FROM t", {}}, {"SELECT a FROM t", {}}};
  r = c->execute_recovery_batch(refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported: uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE");
  EXPECT_EQ(keys(*c), (std::vector<std::int64_t>{1, 3}));
  // An empty batch begins no transaction: it succeeds while another
  // connection holds the writer.
  auto holder = Connection::open(db);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute("BEGIN").has_value());
  auto empty = c->execute_recovery_batch({});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(holder->execute("ROLLBACK").has_value());
  ASSERT_TRUE(c->execute("DELETE FROM t").has_value());

  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  db->set_cancel(token);
  const std::vector<RecoveryStatement> batch = {{"INSERT INTO t VALUES ($1, 'a')", {Value::integer(1)}},
                                                {"INSERT INTO t VALUES (2, $1)", {Value::text("b")}}};
  r = c->execute_recovery_batch(batch);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].affected()->count, 1u);
  db->set_cancel(nullptr);
  EXPECT_EQ(keys(*c), (std::vector<std::int64_t>{1, 2}));
}

// A catalog holding a volatile persisted expression admits only the
// statements that repair it, on the cached path, the literal-INSERT path and
// in the recovery batch alike; once repaired, everything runs again.
TEST(WritePath, ALegacyCatalogAdmitsOnlyItsRepair) {
  auto db = database_with_table();
  std::vector<ColumnDef> columns(2);
  columns[0].name = "id";
  columns[0].data_type = ValueKind::Integer;
  columns[0].nullable = false;
  columns[1].name = "at";
  columns[1].data_type = ValueKind::Timestamp;
  columns[1].position = 1;
  auto now = parse_stored_expr("now()");
  ASSERT_TRUE(now.has_value());
  columns[1].generated_expr = std::make_shared<const Expr>(std::move(*now));
  columns[1].generated_sql = "now()";
  columns[1].generated_kind = GeneratedKind::Virtual;
  auto table = TableSchema::create("g", std::move(columns), {0}, {}, {}, {}, {});
  ASSERT_TRUE(table.has_value());
  test::write_catalog(*db, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(save_table_schema(w, *table).has_value());
    ASSERT_TRUE(w.create_table(txn::name_bytes("g")).has_value());
  });
  auto c = Connection::open(db);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const std::string refusal =
      "unsupported: legacy catalog recovery required: generated column \"g.at\" calls volatile function NOW(); only "
      "DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every volatile persisted expression is "
      "removed";
  for (const char* sql : {"SELECT a FROM t", "SELECT a FROM t", "INSERT INTO t VALUES (1, 'x')", "BEGIN"}) {
    auto r = c->execute(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().message(), refusal) << sql;
  }
  const std::vector<RecoveryStatement> batch = {{"INSERT INTO t VALUES ($1, 'a')", {Value::integer(1)}}};
  auto r = c->execute_recovery_batch(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), refusal);
  EXPECT_FALSE(c->in_transaction());

  ASSERT_TRUE(c->execute("DROP TABLE g").has_value());
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1, 'x')").has_value());
  EXPECT_EQ(keys(*c), (std::vector<std::int64_t>{1}));
}

// EXPLAIN ANALYZE: the first plan line ends with the run's time, the entries
// its scans visited and the rows it gave; an INSERT under it is written.
TEST(WritePath, ExplainAnalyzeRunsTheStatement) {
  auto db = database_with_table();
  auto c = Connection::open(db);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')").has_value());
  struct Case {
    const char* sql;
    const char* first_line;  // a pattern
  };
  for (const Case& k : {Case{"EXPLAIN ANALYZE SELECT a FROM t WHERE b > 'a'",
                             R"(SCAN TABLE t rows=5 \(actual time=\d+\.\d{3}ms scanned=5 emitted=4\))"},
                        Case{"EXPLAIN ANALYZE SELECT 1", R"(CONSTANT ROW \(actual time=\d+\.\d{3}ms emitted=1\))"},
                        Case{"EXPLAIN ANALYZE INSERT INTO t VALUES (6, 'f'), (7, 'g')",
                             R"(INSERT INTO t \(2 rows\) \(actual time=\d+\.\d{3}ms emitted=2\))"}}) {
    auto result = c->query(k.sql);
    ASSERT_TRUE(result.has_value()) << k.sql << ": " << result.error().message();
    ASSERT_FALSE(result->rows.empty());
    const std::string line(result->rows[0][0].as_text());
    EXPECT_TRUE(std::regex_match(line, std::regex(k.first_line))) << line;
  }
  EXPECT_EQ(keys(*c), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace roz::sql
