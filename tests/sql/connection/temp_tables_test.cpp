// TEMP tables through SQL: seen under their name by their own connection
// only, and gone with every trace (catalog row, index trees) once that
// connection closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/row_check.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

std::vector<std::string> temp_trees(core::Database& db) {
  std::vector<std::string> out;
  auto names = db.table_names();
  EXPECT_TRUE(names.has_value());
  for (const auto& n : *names) {
    std::string name(txn::name_view(n));
    if (name.find("__temp_") != std::string::npos) out.push_back(std::move(name));
  }
  return out;
}

void ok(Connection& c, std::string_view sql) {
  auto r = c.execute(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

void fails(Connection& c, std::string_view sql, std::string_view message) {
  auto r = c.execute(sql);
  ASSERT_FALSE(r.has_value()) << sql;
  EXPECT_EQ(r.error().message(), message) << sql;
}

TEST(TempTables, SeenByTheirConnectionOnlyAndGoneWhenItCloses) {
  auto db = test::memory_database();
  auto opened = Connection::open(db);
  ASSERT_TRUE(opened.has_value());
  std::optional<Connection> owner(std::move(*opened));
  auto other = Connection::open(db);
  ASSERT_TRUE(other.has_value());

  ok(*owner, "CREATE TEMP TABLE t (a INTEGER PRIMARY KEY, b TEXT UNIQUE)");
  ok(*owner, "CREATE INDEX t_b ON t (b)");
  ok(*owner, "INSERT INTO t VALUES (1, 'x')");
  auto rows = owner->query("SELECT b FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].as_text(), "x");
  fails(*other, "SELECT b FROM t", "table 't' not found");
  fails(*owner, "CREATE TEMP TABLE t (a INTEGER PRIMARY KEY)", "table 't' already exists");
  ok(*owner, "CREATE TEMP TABLE IF NOT EXISTS t (a INTEGER PRIMARY KEY)");
  fails(*owner, "CREATE TABLE __temp_1_x (a INTEGER PRIMARY KEY)",
        "invalid value: table name \"__temp_1_x\" begins with the reserved prefix \"__temp_\"");
  EXPECT_FALSE(temp_trees(*db).empty());

  owner.reset();
  EXPECT_TRUE(temp_trees(*db).empty());
  ASSERT_TRUE(other->refresh_schema().has_value());
  auto tables = other->tables();
  ASSERT_TRUE(tables.has_value());
  EXPECT_TRUE(std::none_of(tables->begin(), tables->end(),
                           [](const std::string& name) { return name.starts_with("__temp_"); }));
}

TEST(TempTables, DropTableOfTheAliasFreesTheNameUnlessRolledBack) {
  auto db = test::memory_database();
  auto c = Connection::open(db);
  ASSERT_TRUE(c.has_value());
  ok(*c, "CREATE TEMP TABLE t (a INTEGER PRIMARY KEY)");
  ok(*c, "DROP TABLE t");
  EXPECT_TRUE(temp_trees(*db).empty());
  ok(*c, "CREATE TEMP TABLE t (a INTEGER PRIMARY KEY)");
  // Rolled back with its transaction: the name is free again.
  ok(*c, "BEGIN");
  ok(*c, "CREATE TEMP TABLE r (a INTEGER PRIMARY KEY)");
  ok(*c, "INSERT INTO r VALUES (1)");
  ok(*c, "ROLLBACK");
  fails(*c, "SELECT a FROM r", "table 'r' not found");
  ok(*c, "CREATE TEMP TABLE r (a INTEGER PRIMARY KEY)");
  // A DROP TABLE rolled back keeps the table under its name.
  ok(*c, "INSERT INTO r VALUES (2)");
  ok(*c, "BEGIN");
  ok(*c, "DROP TABLE r");
  fails(*c, "SELECT a FROM r", "table 'r' not found");
  ok(*c, "ROLLBACK");
  auto kept = c->query("SELECT a FROM r");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  ASSERT_EQ(kept->rows.size(), 1u);
  EXPECT_EQ(kept->rows[0][0].as_integer(), 2);
  ok(*c, "BEGIN READ ONLY");
  fails(*c, "CREATE TEMP TABLE u (a INTEGER PRIMARY KEY)",
        "unsupported: cannot execute mutating statement inside a read-only transaction");
  ok(*c, "ROLLBACK");
}

TEST(TempTables, KeysBetweenThemGoWithTheirConnection) {
  auto db = test::memory_database();
  auto opened = Connection::open(db);
  ASSERT_TRUE(opened.has_value());
  std::optional<Connection> owner(std::move(*opened));
  ok(*owner, "CREATE TEMP TABLE tt (id INTEGER PRIMARY KEY)");
  ok(*owner, "CREATE TEMP TABLE tc (id INTEGER PRIMARY KEY, p INTEGER REFERENCES tt(id))");
  ok(*owner, "ALTER TABLE tt ADD COLUMN back INTEGER REFERENCES tc(id)");
  ok(*owner, "INSERT INTO tt VALUES (1, NULL)");
  ok(*owner, "INSERT INTO tc VALUES (1, 1)");
  // The parent, listed first, goes in the same drain as its child.
  owner.reset();
  EXPECT_TRUE(temp_trees(*db).empty());
}

// An older build let an ordinary table reference a TEMP one; once that
// connection closed, the foreign key named a table the catalog lacks.
TEST(TempTables, AFileWithAKeyToAGoneTempTableOpens) {
  auto db = test::memory_database();
  {
    auto c = Connection::open(db);
    ASSERT_TRUE(c.has_value());
    ok(*c, "CREATE TABLE tt (id INTEGER PRIMARY KEY)");
    ok(*c, "CREATE TABLE oc (id INTEGER PRIMARY KEY, p INTEGER REFERENCES tt(id))");
    ok(*c, "INSERT INTO oc VALUES (1, NULL)");
  }
  test::write_catalog(*db, [](txn::WriteTxn& w) {
    ASSERT_TRUE(w.erase(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes("tt")).has_value());
    ASSERT_TRUE(w.drop_table(txn::name_bytes("tt")).has_value());
  });
  auto c = Connection::open(db);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ok(*c, "CREATE TABLE r (id INTEGER PRIMARY KEY)");
  ok(*c, "INSERT INTO oc VALUES (2, NULL)");
  fails(*c, "INSERT INTO oc VALUES (3, 7)", "table 'tt' not found");
  auto report = check_integrity(*db, true, std::nullopt);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->findings.size(), 1u);
  EXPECT_EQ(report->findings[0].kind_name(), "foreign_key_parent_missing");
  ok(*c, "DROP TABLE oc");
  report = check_integrity(*db, true, std::nullopt);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->findings.empty());
}

}  // namespace
}  // namespace roz::sql
