// Schema changes on a file database survive closing it: after a sequence
// of DDL (indexes, a dropped and re-added column name, renames named by a
// CHECK, a generated column and a foreign key, a view and a trigger) a
// reopened database shows the same rows, the same system tables, and
// indexes that still serve reads and take new rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/schema/catalog_entries.h"
#include "sql/schema/index_fill.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/schema_format.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

void run(Connection& c, std::string_view sql) {
  auto done = c.execute(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

// The rows of a query, one line each, values separated by "|".
std::string rows(Connection& c, std::string_view sql) {
  auto result = c.query(sql);
  if (!result) return "ERROR " + result.error().message();
  std::string out;
  for (const Row& row : result->rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i != 0) out += '|';
      out += format_value(row[i]);
    }
    out += '\n';
  }
  return out;
}

const char* const kQueries[] = {
    "SELECT * FROM line ORDER BY id",
    "SELECT * FROM owner ORDER BY id",
    "SELECT id FROM line WHERE qty = 0 ORDER BY id",
    "SELECT id FROM owner WHERE label @@ to_tsquery('beta')",
    "SELECT * FROM labels ORDER BY 1",
    "SELECT table_name, column_name, ordinal_position, column_default, is_nullable, data_type "
    "FROM information_schema.columns ORDER BY table_name, ordinal_position",
    "SELECT table_name, constraint_name, column_name FROM information_schema.key_column_usage "
    "ORDER BY table_name, constraint_name, column_name",
    "SELECT table_name, table_type FROM information_schema.tables ORDER BY table_name",
    "SELECT * FROM kestrix_triggers_status",
};

std::vector<std::string> snapshot(Connection& c) {
  std::vector<std::string> out;
  for (const char* sql : kQueries) out.push_back(rows(c, sql));
  return out;
}

TEST(DdlReopen, TheReopenedDatabaseShowsWhatTheSchemaChangesLeft) {
  test::TempDir dir;
  const std::string path = dir.file("ddl.db");
  std::vector<std::string> before;
  {
    auto db = test::cheap_builder(path).create();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto c = Connection::open(*db);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    for (const char* sql : {
             "CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT UNIQUE, CHECK (code <> ''))",
             "CREATE TABLE item (id INTEGER PRIMARY KEY, price INTEGER CHECK (price >= 0), qty INTEGER, "
             "total INTEGER GENERATED ALWAYS AS (price * 2) VIRTUAL)",
             "INSERT INTO parent VALUES (1, 'alpha'), (2, 'beta')",
             "INSERT INTO item (id, price, qty) VALUES (1, 10, 1), (2, 20, 2)",
             "ALTER TABLE item DROP COLUMN qty",
             "ALTER TABLE item ADD COLUMN qty INTEGER DEFAULT 0",
             "ALTER TABLE item ADD COLUMN pcode TEXT DEFAULT 'alpha' REFERENCES parent (code)",
             "CREATE INDEX item_qty ON item (qty)",
             "CREATE INDEX parent_words ON parent USING fts (code)",
             "ALTER TABLE item RENAME COLUMN price TO cost",
             "ALTER TABLE parent RENAME COLUMN code TO label",
             "ALTER TABLE item RENAME TO line",
             "ALTER TABLE parent RENAME TO owner",
             "CREATE VIEW labels AS SELECT label FROM owner",
             "CREATE TRIGGER audit AFTER INSERT ON line BEGIN SELECT 1; END",
             "ALTER TABLE line DISABLE TRIGGER audit",
         }) {
      run(*c, sql);
    }
    before = snapshot(*c);
  }
  for (const std::string& shown : before) EXPECT_FALSE(shown.starts_with("ERROR")) << shown;
  EXPECT_EQ(before[0], "1|10|20|0|alpha\n2|20|40|0|alpha\n");
  EXPECT_EQ(before[8], "audit|line|FALSE\n");
  EXPECT_EQ(before[2], "1\n2\n");
  EXPECT_EQ(before[3], "2\n");

  auto db = test::cheap_builder(path).open();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto c = Connection::open(*db);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(snapshot(*c), before);

  // The renamed CHECK and index trees are the ones in use.
  EXPECT_FALSE(c->execute("INSERT INTO owner VALUES (3, '')").has_value());
  run(*c, "INSERT INTO owner VALUES (3, 'gamma beta')");
  EXPECT_EQ(rows(*c, kQueries[3]), "2\n3\n");
  run(*c, "DROP INDEX item_qty");
  run(*c, "DROP INDEX parent_words");
  EXPECT_EQ(rows(*c, kQueries[3]), "2\n3\n") << "the same rows without the index";
}

// The output names of a query, joined by "|".
std::string names(Connection& c, std::string_view sql) {
  auto result = c.query(sql);
  if (!result) return "ERROR " + result.error().message();
  std::string out;
  for (const std::string& name : result->columns) out += (out.empty() ? "" : "|") + name;
  return out;
}

// A materialised view made when derived sources kept their result names
// stores backing columns named "t.id" and "t.b". Reopened, it reads like
// one made now: its columns go by their own names, beside a join too, and
// so they do after a REFRESH and another reopen.
TEST(DdlReopen, AStoredMaterialisedViewWithQualifiedColumnNamesGoesByTheBareNames) {
  test::TempDir dir;
  const std::string path = dir.file("matview.db");
  {
    auto db = test::cheap_builder(path).create();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto c = Connection::open(*db);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)",
                            "CREATE TABLE u (id INTEGER PRIMARY KEY, b TEXT)",
                            "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, NULL)",
                            "INSERT INTO u VALUES (1, 'p'), (3, 'q'), (4, 'r')",
                            "CREATE MATERIALIZED VIEW mv AS SELECT t.id, t.b FROM t"}) {
      run(*c, sql);
    }
    const TableSchema* backing = c->state().schema.get_table("mv");
    ASSERT_NE(backing, nullptr);
    std::vector<ColumnDef> columns = backing->columns();
    columns[0].name = "t.id";
    columns[1].name = "t.b";
    auto legacy = TableSchema::create("mv", std::move(columns), backing->primary_key(), backing->indexes, {}, {}, {});
    ASSERT_TRUE(legacy.has_value());
    test::write_catalog(**db, [&](txn::WriteTxn& w) { ASSERT_TRUE(save_table_schema(w, *legacy).has_value()); });
  }
  const char* const after[] = {"x|p\nNULL|q\n", "x|p\nNULL|q\nz|r\n"};
  for (const char* expected : after) {
    auto db = test::cheap_builder(path).open();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto c = Connection::open(*db);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(rows(*c, "SELECT mv.b, u.b FROM mv JOIN u ON u.id = mv.id ORDER BY 2"), expected);
    EXPECT_EQ(rows(*c, "SELECT b FROM mv WHERE id = 1"), "x\n");
    EXPECT_EQ(names(*c, "SELECT * FROM mv"), "id|b");
    if (expected != after[0]) continue;
    run(*c, "INSERT INTO t VALUES (4, 'z')");
    run(*c, "REFRESH MATERIALIZED VIEW mv");
    EXPECT_EQ(rows(*c, "SELECT mv.b, u.b FROM mv JOIN u ON u.id = mv.id ORDER BY 2"), after[1]);
  }
}

// The version byte of a table's stored definition.
int stored_version(core::Database& db, const std::string& table) {
  auto r = db.begin_read();
  auto value = r.get(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes(table));
  if (!value || !*value || (*value)->empty()) return -1;
  return (**value)[0];
}

// Builds before BOOLEAN operands typed a string constant read 'true' in
// `b = 'true'` as text: the partial index and the expression key below were
// filled under that meaning (the partial index held no row), and the table
// was stored as version 14. Opened again, such indexes are rebuilt before
// anything reads them and the table is stored as read today; a table whose
// indexes read no such constant keeps its older value, and a CHECK is read
// the new way from then on.
TEST(DdlReopen, IndexesFilledUnderTheOlderReadingOfAStringConstantAreRebuiltOnOpen) {
  test::TempDir dir;
  const std::string path = dir.file("reading.db");
  {
    auto db = test::cheap_builder(path).create();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto c = Connection::open(*db);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    for (const char* sql : {"CREATE TABLE p (id INTEGER PRIMARY KEY, b BOOLEAN, n INTEGER, CHECK (b <> 'false'))",
                            "INSERT INTO p VALUES (1, true, 10), (2, true, 20), (3, NULL, 30)",
                            "CREATE INDEX p_true ON p (n) WHERE b = 'true'",
                            "CREATE INDEX p_key ON p ((CAST(b IS NOT DISTINCT FROM 'yes' AS INTEGER)))",
                            "CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT)",
                            "CREATE INDEX u_x ON u (id) WHERE s = 'x'"}) {
      run(*c, sql);
    }
    EXPECT_EQ(stored_version(**db, "p"), kSchemaFormatVersion);
    EXPECT_EQ(stored_version(**db, "u"), 14);
    const TableSchema* p = c->state().schema.get_table("p");
    ASSERT_NE(p, nullptr);
    auto legacy = encode_table_schema(*p);
    ASSERT_TRUE(legacy.has_value());
    (*legacy)[0] = 14;
    test::write_catalog(**db, [&](txn::WriteTxn& w) {
      ASSERT_TRUE(w.insert(txn::name_bytes(kSchemaCatalogTable), txn::name_bytes("p"), *legacy).has_value());
      for (const char* index : {"p_true", "p_key"}) {
        ASSERT_TRUE(w.clear_table(txn::name_bytes(index_tree_name("p", index))).has_value());
      }
    });
  }
  auto db = test::cheap_builder(path).open();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto c = Connection::open(*db);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(stored_version(**db, "p"), kSchemaFormatVersion);
  EXPECT_EQ(stored_version(**db, "u"), 14);
  EXPECT_NE(rows(*c, "EXPLAIN SELECT id FROM p WHERE b = 'true' AND n > 0").find("p_true"), std::string::npos);
  EXPECT_EQ(rows(*c, "SELECT id FROM p WHERE b = 'true' AND n > 0 ORDER BY id"), "1\n2\n");
  const char* const keyed = "SELECT id FROM p WHERE CAST(b IS NOT DISTINCT FROM 'yes' AS INTEGER) = 1";
  EXPECT_NE(rows(*c, std::string("EXPLAIN ") + keyed).find("p_key"), std::string::npos);
  EXPECT_EQ(rows(*c, std::string(keyed) + " ORDER BY id"), "1\n2\n");
  auto refused = c->execute("INSERT INTO p VALUES (4, false, 40)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("CHECK constraint failed"), std::string::npos);
}

}  // namespace
}  // namespace roz::sql
