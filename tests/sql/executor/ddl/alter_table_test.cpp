#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/executor/ddl_fixture.h"
#include "sql/executor/write/table_changes.h"

namespace roz::sql::testing {
namespace {

struct Case {
  std::string sql;
  std::string outcome;
};

class AlterTableTest : public DdlTest {
 protected:
  void expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.outcome) << c.sql;
  }

  std::string column_names(std::string_view name) {
    std::string out;
    for (const ColumnDef& column : table(name)->columns()) out += (out.empty() ? "" : ", ") + column.name;
    return out;
  }
};

TEST_F(AlterTableTest, CommonRefusals) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(txn().create_table(txn::name_bytes(ann_segment_table_name("nosuch"))));
  expect({
      {"ALTER TABLE _SCHEMA ADD COLUMN x INTEGER", "ERROR unsupported: cannot alter internal table"},
      {"ALTER TABLE NoSuch ADD COLUMN x INTEGER", "ERROR table 'nosuch' not found"},
      {"ALTER TABLE NoSuch RENAME COLUMN a TO b", "ERROR table 'nosuch' not found"},
  });
  // DROP COLUMN drops the segment table before it looks the table up.
  EXPECT_EQ(outcome("ALTER TABLE NoSuch DROP COLUMN a"), "ERROR table 'nosuch' not found");
  auto statement = parse_statement("ALTER TABLE NoSuch DROP COLUMN a", false);
  ASSERT_TRUE(statement.has_value());
  DdlContext ctx = context();
  ASSERT_FALSE(execute_ddl_statement(ctx, *statement).has_value());
  EXPECT_EQ(entries("__annseg_nosuch"), -1);
}

TEST_F(AlterTableTest, AddColumn) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  insert("p", "1");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("CREATE TABLE e (id INTEGER PRIMARY KEY)");
  insert("t", "1, 10");
  insert("t", "2, 20");
  expect({
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS A TEXT", "ok"},
      {"ALTER TABLE t ADD COLUMN A TEXT", "ERROR duplicate column: A"},
      {"ALTER TABLE t ADD COLUMN k INTEGER PRIMARY KEY",
       "ERROR unsupported: cannot add PRIMARY KEY column via ALTER TABLE"},
      {"ALTER TABLE t ADD COLUMN n INTEGER NOT NULL",
       "ERROR unsupported: cannot add NOT NULL column without DEFAULT to non-empty table"},
      {"ALTER TABLE e ADD COLUMN n INTEGER NOT NULL", "ok"},
      {"ALTER TABLE t ADD COLUMN s INTEGER GENERATED ALWAYS AS (a + 1) STORED",
       "ERROR unsupported: cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table"},
      {"ALTER TABLE e ADD COLUMN s INTEGER GENERATED ALWAYS AS (id + 1) STORED", "ok"},
      {"ALTER TABLE t ADD COLUMN Virt INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL", "ok"},
      {"ALTER TABLE t ADD COLUMN v2 INTEGER GENERATED ALWAYS AS (virt + 1) VIRTUAL",
       "ERROR GENERATED column 'v2' cannot reference another generated column"},
      {"ALTER TABLE t ADD COLUMN d INTEGER NOT NULL DEFAULT 7", "ok"},
      {"ALTER TABLE t ADD COLUMN pid INTEGER REFERENCES p (id)", "ok"},
      {"ALTER TABLE t ADD COLUMN bad INTEGER DEFAULT 5 REFERENCES p (id)", "ERROR FOREIGN KEY constraint violated: p"},
      {"ALTER TABLE t ADD COLUMN good INTEGER DEFAULT 1 REFERENCES p (id)", "ok"},
      {"ALTER TABLE t ADD COLUMN x INTEGER REFERENCES nosuch (id)",
       "ERROR unsupported: FOREIGN KEY references non-existent table 'nosuch'"},
  });
  EXPECT_EQ(column_names("t"), "id, a, virt, d, pid, good");
  EXPECT_EQ(index_names("t"), "__fk_t_0, __fk_t_1");
  EXPECT_EQ(entries("__idx_t___fk_t_1"), 2);
  insert("t", "3, 30, NULL, 8, 1, 1");
  commit();
  EXPECT_EQ(rows("t"), "1, 10, 20, 7, NULL, 1; 2, 20, 40, 7, NULL, 1; 3, 30, 60, 8, 1, 1");
  EXPECT_EQ(table("t")->physical_width(), 5u);
}

TEST_F(AlterTableTest, AddColumnChecksEveryExistingRowAgainstItsForeignKey) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  for (int i = 1; i <= 1000; ++i) {
    if (i != 700) insert("p", std::to_string(i));
    insert("t", std::to_string(i));
  }
  EXPECT_EQ(outcome("ALTER TABLE t ADD COLUMN pid INTEGER GENERATED ALWAYS AS (id) VIRTUAL REFERENCES p (id)"),
            "ERROR FOREIGN KEY constraint violated: p");
  EXPECT_EQ(column_names("t"), "id");
  EXPECT_EQ(index_names("t"), "");
  EXPECT_EQ(entries("__idx_t___fk_t_0"), -1);
  insert("p", "700");
  ok("ALTER TABLE t ADD COLUMN pid INTEGER GENERATED ALWAYS AS (id) VIRTUAL REFERENCES p (id)");
  EXPECT_EQ(entries("__idx_t___fk_t_0"), 1000);
}

TEST_F(AlterTableTest, DropColumn) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE, b INTEGER)");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, am INTEGER, amount INTEGER CHECK (amount > 0), b INTEGER, "
     "c INTEGER, g INTEGER GENERATED ALWAYS AS (c IS NULL) VIRTUAL, e INTEGER, f INTEGER, u INTEGER UNIQUE, "
     "pc TEXT REFERENCES p (code), CHECK (amount < 1000))");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p (code))");
  ok("CREATE INDEX ie ON t ((e + 1))");
  ok("CREATE INDEX ifp ON t (id) WHERE f > 0");
  insert("t", "1, 1, 5, 2, 3, NULL, 4, 5, 6, NULL");
  expect({
      {"ALTER TABLE t DROP COLUMN nosuch", "ERROR column 'nosuch' not found"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS nosuch", "ok"},
      {"ALTER TABLE t DROP COLUMN ID", "ERROR unsupported: cannot drop primary key column"},
      {"ALTER TABLE t DROP COLUMN U", "ERROR unsupported: column 'u' is indexed by '__uq_t_0'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN pc", "ERROR unsupported: column 'pc' is indexed by '__fk_t_0'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN e", "ERROR unsupported: column 'e' is indexed by 'ie'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN f", "ERROR unsupported: column 'f' is indexed by 'ifp'; drop the index first"},
      {"ALTER TABLE p DROP COLUMN code",
       "ERROR unsupported: column 'code' is indexed by '__uq_p_0'; drop the index first"},
      {"ALTER TABLE t DROP COLUMN am", "ERROR unsupported: column 'am' is used in CHECK constraint '<unnamed>'"},
      {"ALTER TABLE t DROP COLUMN c", "ERROR unsupported: column 'c' is referenced by generated column 'g'"},
      {"ALTER TABLE p DROP COLUMN b", "ok"},
      {"ALTER TABLE t DROP COLUMN b", "ok"},
      {"ALTER TABLE t ADD COLUMN B INTEGER DEFAULT 9", "ok"},
  });
  insert("t", "2, 1, 5, 3, NULL, 4, 5, 7, NULL, 10");
  commit();
  // The old row keeps its other slots and reads the new b's DEFAULT, not the
  // dropped value.
  EXPECT_EQ(rows("t"), "1, 1, 5, 3, 0, 4, 5, 6, NULL, 9; 2, 1, 5, 3, 0, 4, 5, 7, NULL, 10");
  EXPECT_EQ(table("t")->dropped_positions(), std::vector<std::uint16_t>{2});
}

TEST_F(AlterTableTest, DropColumnOfFilterAndForeignKeyColumns) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE, x INTEGER)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode TEXT, v VECTOR(2), k INTEGER, r INTEGER, "
     "FOREIGN KEY (pcode) REFERENCES p (code))");
  ok("CREATE INDEX av ON c USING ann (v) WITH (filters = 'k, r')");
  ok("CREATE INDEX plain ON p (code)");
  expect({
      {"DROP INDEX __uq_p_0", "ERROR unsupported: cannot drop index '__uq_p_0': required by a reference to 'p'"},
      {"ALTER TABLE c DROP COLUMN k", "ok"},
      {"ALTER TABLE p DROP COLUMN x", "ok"},
  });
  const IndexDef* av = table("c")->find_index("av");
  ASSERT_NE(av, nullptr);
  EXPECT_EQ(av->ann_filter_cols, std::vector<std::uint16_t>{3});
  // A referenced column other than the dropped one does not block it; the
  // foreign key's own index on the child still does.
  EXPECT_EQ(outcome("ALTER TABLE c DROP COLUMN pcode"),
            "ERROR unsupported: column 'pcode' is indexed by '__fk_c_0'; drop the index first");
}

TEST_F(AlterTableTest, RenameColumn) {
  ok("CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT UNIQUE, up TEXT REFERENCES parent (code))");
  ok("CREATE TABLE child (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES parent (code))");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, price INTEGER CHECK (price >= 0), note TEXT, "
     "twice INTEGER GENERATED ALWAYS AS (price * 2) VIRTUAL, CHECK (price < 100 AND note <> 'price'), "
     "text TEXT CHECK (CAST(text AS text) <> ''))");
  ok("CREATE INDEX ip ON t ((price + 1)) WHERE price > 0");
  expect({
      {"ALTER TABLE t RENAME COLUMN nosuch TO x", "ERROR column 'nosuch' not found"},
      {"ALTER TABLE t RENAME COLUMN price TO NOTE", "ERROR duplicate column: NOTE"},
      {"ALTER TABLE t RENAME COLUMN price TO PRICE", "ERROR duplicate column: PRICE"},
      {"ALTER TABLE t RENAME COLUMN price TO Cost", "ok"},
      {"ALTER TABLE parent RENAME COLUMN code TO label", "ok"},
      // The rewrite would turn the type name into the new column name too;
      // the statement is refused rather than storing a text that no longer
      // means what it meant.
      {"ALTER TABLE t RENAME COLUMN text TO body",
       "ERROR unsupported: cannot rename column 'text': stored expression 'CAST(text AS TEXT) <> ''' cannot be "
       "rewritten"},
  });
  commit();
  const TableSchema* t = table("t");
  EXPECT_EQ(column_names("t"), "id, cost, note, twice, text");
  EXPECT_EQ(t->columns()[1].check_sql, "cost >= 0");
  EXPECT_EQ(t->columns()[3].generated_sql, "cost * 2");
  EXPECT_EQ(t->check_constraints[0].sql, "cost < 100 AND note <> 'price'");
  const IndexDef* ip = t->find_index("ip");
  EXPECT_EQ(std::get<IndexKeyExpression>(ip->keys[0]).sql, "cost + 1");
  EXPECT_EQ(ip->predicate_sql, "cost > 0");
  EXPECT_EQ(table("parent")->foreign_keys[0].referred_columns, std::vector<std::string>{"label"});
  EXPECT_EQ(table("child")->foreign_keys[0].referred_columns, std::vector<std::string>{"label"});
  EXPECT_EQ(cache().pending_fk_index_table(), std::nullopt);
}

TEST_F(AlterTableTest, RenameTable) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, up INTEGER REFERENCES t (id))");
  ok("CREATE TABLE child (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t (id))");
  ok("CREATE TABLE other (id INTEGER PRIMARY KEY)");
  ok("CREATE VIEW v AS SELECT 1");
  ok("CREATE INDEX i ON t (a)");
  ok("CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END");
  insert("t", "1, 5, NULL");
  expect({
      {"ALTER TABLE t RENAME TO other", "ERROR table 'other' already exists"},
      {"ALTER TABLE t RENAME TO T", "ERROR table 'T' already exists"},
      {"ALTER TABLE t RENAME TO _Schema", "ERROR unsupported: cannot rename to internal table name"},
      {"ALTER TABLE t RENAME TO _views", "ERROR storage error: table already exists: _views"},
      {"ALTER TABLE t RENAME TO V", "ERROR view 'V' already exists"},
      {"ALTER TABLE t RENAME TO U", "ok"},
  });
  commit();
  EXPECT_EQ(table("t"), nullptr);
  EXPECT_EQ(index_names("u"), "__fk_t_0, i");
  EXPECT_EQ(entries("__idx_u___fk_t_0"), 1);
  EXPECT_EQ(entries("__idx_u_i"), 1);
  EXPECT_EQ(entries("__idx_t_i"), -1);
  EXPECT_EQ(rows("u"), "1, 5, NULL");
  EXPECT_EQ(table("u")->foreign_keys[0].foreign_table, "u");
  EXPECT_EQ(table("child")->foreign_keys[0].foreign_table, "u");
  const auto tr = cache().find_trigger("tr");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->table, "u");
  EXPECT_EQ(tr->trigger->target, "u");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(index_names("t"), "");
}

TEST_F(AlterTableTest, RenamesCarryIntoDeferredChecks) {
  deferred.emplace();
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
  deferred->push_back({"c", {1}, 0});
  deferred->push_back({"x", {2}, 0});
  // A check names its key by position: a column rename leaves it alone.
  ok("ALTER TABLE c RENAME COLUMN pid TO parent");
  ok("ALTER TABLE p RENAME TO q");
  ok("ALTER TABLE c RENAME TO d");
  ASSERT_EQ(deferred->size(), 2u);
  EXPECT_EQ((*deferred)[0].table, "d");
  EXPECT_EQ((*deferred)[0].foreign_key, 0u);
  EXPECT_EQ((*deferred)[1].table, "x");
}

TEST_F(AlterTableTest, Triggers) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  ok("CREATE TRIGGER ta AFTER INSERT ON t BEGIN SELECT 1; END");
  ok("CREATE TRIGGER tb AFTER INSERT ON t BEGIN SELECT 1; END");
  ok("CREATE TRIGGER ua AFTER INSERT ON u BEGIN SELECT 1; END");
  expect({
      {"ALTER TABLE t DISABLE TRIGGER nope", "ERROR unsupported: trigger 'nope' not found"},
      {"ALTER TABLE t DISABLE TRIGGER ua", "ERROR unsupported: trigger 'ua' not found on table 't'"},
      {"ALTER TABLE nosuch DISABLE TRIGGER ua", "ERROR unsupported: trigger 'ua' not found on table 'nosuch'"},
      {"ALTER TABLE T DISABLE TRIGGER \"TA\"", "ok"},
      {"ALTER TABLE u DISABLE TRIGGER ALL", "ok"},
      {"ALTER TABLE nosuch ENABLE TRIGGER ALL", "ok"},
  });
  commit();
  EXPECT_FALSE(cache().find_trigger("ta")->trigger->enabled);
  EXPECT_TRUE(cache().find_trigger("tb")->trigger->enabled);
  EXPECT_FALSE(cache().find_trigger("ua")->trigger->enabled);
  const std::uint64_t generation = cache().generation();
  ok("ALTER TABLE t ENABLE TRIGGER ALL");
  EXPECT_GT(cache().generation(), generation);
  EXPECT_TRUE(cache().find_trigger("ta")->trigger->enabled);
}

}  // namespace
}  // namespace roz::sql::testing
