#include <gtest/gtest.h>

#include <string>

#include "sql/connection/connection.h"
#include "sql/executor/ddl_fixture.h"
#include "sql/schema/catalog_entries.h"

namespace roz::sql::testing {
namespace {

class TriggerDdlTest : public DdlTest {
 protected:
  // The trigger names of a table's cached list, in order.
  std::string triggers_of(std::string_view table) {
    std::string out;
    auto list = cache().triggers().find(table);
    if (list == cache().triggers().end()) return out;
    for (const TriggerDef& trigger : list->second) out += (out.empty() ? "" : ", ") + trigger.name;
    return out;
  }
};

TEST_F(TriggerDdlTest, CreateAndDrop) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  ok("CREATE VIEW v AS SELECT id FROM t");
  struct Case {
    std::string sql;
    std::string outcome;
  };
  const Case cases[] = {
      {"CREATE TRIGGER b AFTER INSERT ON t BEGIN SELECT 1; END", "ok"},
      {"CREATE TRIGGER A BEFORE UPDATE ON T BEGIN DELETE FROM u; END", "ok"},
      {"CREATE TRIGGER a AFTER INSERT ON u BEGIN SELECT 1; END", "ERROR unsupported: trigger 'a' already exists"},
      {"CREATE TRIGGER x AFTER INSERT ON nosuch BEGIN SELECT 1; END", "ERROR table 'nosuch' not found"},
      {"CREATE TRIGGER x INSTEAD OF INSERT ON t BEGIN SELECT 1; END",
       "ERROR unsupported: INSTEAD OF triggers can only be created on views"},
      {"CREATE TRIGGER x INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN SELECT 1; END",
       "ERROR unsupported: INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER iv INSTEAD OF INSERT ON V BEGIN SELECT 1; END", "ok"},
      {"CREATE TRIGGER bv BEFORE INSERT ON v BEGIN SELECT 1; END", "ok"},
      {"CREATE TRIGGER x AFTER INSERT ON t WHEN EXISTS (SELECT 1 FROM u) BEGIN SELECT 1; END",
       "ERROR unsupported: subqueries are not supported in trigger WHEN conditions"},
      {"DROP TRIGGER nope", "ERROR unsupported: trigger 'nope' not found"},
      {"DROP TRIGGER IF EXISTS nope", "ok"},
      {"DROP TRIGGER B ON u", "ERROR unsupported: trigger 'B' not found on table 'u'"},
      {"DROP TRIGGER IF EXISTS b ON u", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.outcome) << c.sql;
  EXPECT_EQ(triggers_of("t"), "a, b");
  EXPECT_EQ(triggers_of("v"), "bv, iv");
  EXPECT_EQ(triggers_of("u"), "");
  ok("DROP TRIGGER B ON T");
  commit();
  EXPECT_EQ(triggers_of("t"), "a");
  const auto a = cache().find_trigger("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->trigger->target, "t");
  EXPECT_TRUE(a->trigger->enabled);
  EXPECT_EQ(a->trigger->body_sql.find("DELETE"), 0u);
}

TEST_F(TriggerDdlTest, CreatedAtComesFromTheStatementClock) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  clock = 1'700'000'000'000'000;
  ok("CREATE TRIGGER a AFTER INSERT ON t BEGIN SELECT 1; END");
  EXPECT_EQ(cache().find_trigger("a")->trigger->created_at, 1'700'000'000'000'000);
}

TEST_F(TriggerDdlTest, Views) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  struct Case {
    std::string sql;
    std::string outcome;
  };
  const Case cases[] = {
      {"CREATE VIEW V1 AS SELECT id FROM t", "ok"},
      {"CREATE VIEW v1 AS SELECT a FROM t", "ERROR view 'v1' already exists"},
      {"CREATE VIEW IF NOT EXISTS v1 AS SELECT a FROM t", "ok"},
      {"CREATE OR REPLACE VIEW v1 (x) AS SELECT a FROM t", "ok"},
      {"CREATE OR REPLACE VIEW T AS SELECT 1", "ERROR table 'T' already exists"},
      {"CREATE VIEW w2 AS SELECT * FROM v1", "ok"},
      {"DROP VIEW nope", "ERROR view 'nope' not found"},
      {"DROP VIEW IF EXISTS nope", "ok"},
      {"DROP VIEW V1", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.outcome) << c.sql;
  commit();
  EXPECT_EQ(cache().get_view("v1"), nullptr);
  const ViewDef* w2 = cache().get_view("w2");
  ASSERT_NE(w2, nullptr);
  EXPECT_EQ(w2->sql, "SELECT * FROM v1");
  ok("CREATE OR REPLACE VIEW w2 (n) AS SELECT a FROM t");
  commit();
  EXPECT_EQ(cache().get_view("w2")->column_aliases, std::vector<std::string>{"n"});
  EXPECT_EQ(entries("_views"), 1);
}

TEST_F(TriggerDdlTest, ViewBodyMustBeOneSelect) {
  auto statement = parse_statement("CREATE VIEW v AS SELECT 1", false);
  ASSERT_TRUE(statement.has_value());
  statement->as<CreateViewStmt>().sql = "DELETE FROM t";
  DdlContext ctx = context();
  auto refused = execute_ddl_statement(ctx, *statement);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "parse error: view body must be a SELECT statement");
}

// A view whose columns share a name, as an earlier build stored it, still
// loads and reads: `SELECT *` answers both columns, as it did.
TEST(ViewDdl, AViewStoredWithColumnsSharingANameStillReads) {
  auto db = test::memory_database();
  auto c = Connection::open(db);
  ASSERT_TRUE(c.has_value());
  for (const char* sql : {"CREATE TABLE u (id INTEGER PRIMARY KEY, b INTEGER)",
                          "CREATE TABLE w2 (id INTEGER PRIMARY KEY, b INTEGER)", "INSERT INTO u VALUES (1, 10)",
                          "INSERT INTO w2 VALUES (1, 20)"}) {
    ASSERT_TRUE(c->execute(sql).has_value()) << sql;
  }
  test::write_catalog(*db, [](txn::WriteTxn& w) {
    auto entry = encode_view_entry(ViewDef{"v", "SELECT u.b, w2.b FROM u JOIN w2 ON w2.id = u.id", {}});
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(ensure_catalog_table(w, kViewsCatalogTable).has_value());
    ASSERT_TRUE(w.insert(txn::name_bytes(kViewsCatalogTable), txn::name_bytes("v"), *entry).has_value());
  });
  auto reopened = Connection::open(db);
  ASSERT_TRUE(reopened.has_value());
  auto rows = reopened->query("SELECT * FROM v");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"b", "b"}));
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].as_integer(), 10);
  EXPECT_EQ(rows->rows[0][1].as_integer(), 20);
}

}  // namespace
}  // namespace roz::sql::testing
