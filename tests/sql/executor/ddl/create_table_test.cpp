#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/executor/ddl/create_table.h"
#include "sql/executor/ddl_fixture.h"

namespace roz::sql::testing {
namespace {

// CREATE TABLE w (c0 INTEGER PRIMARY KEY, c1 INTEGER, ...) with `count`
// columns, built as the front end would deliver it (parsing tens of
// thousands of columns would dominate the test).
CreateTableStmt wide_table(std::size_t count) {
  CreateTableStmt stmt;
  stmt.name = "w";
  for (std::size_t i = 0; i < count; ++i) {
    ColumnSpec column;
    column.name = "c" + std::to_string(i);
    column.data_type = ValueKind::Integer;
    stmt.columns.push_back(std::move(column));
  }
  stmt.primary_key = {"c0"};
  return stmt;
}

class CreateTableTest : public DdlTest {};

TEST_F(CreateTableTest, RefusalsAndHiddenIndexes) {
  struct Case {
    std::vector<std::string> setup;
    std::string sql;
    std::string outcome;
    std::string indexes;  // of table t afterwards, when it was created
  };
  const std::vector<Case> cases = {
      {{}, "CREATE TABLE t (a INTEGER, a TEXT)", "ERROR primary key required", ""},
      {{}, "CREATE TABLE t (id INTEGER PRIMARY KEY, A TEXT, a TEXT)", "ERROR duplicate column: a", ""},
      {{}, "CREATE TABLE t (id INTEGER, x TEXT, PRIMARY KEY (id, ID))", "ERROR duplicate column: ID", ""},
      {{}, "CREATE TABLE t (id INTEGER, PRIMARY KEY (Nosuch))", "ERROR column 'Nosuch' not found", ""},
      {{"CREATE TABLE T (id INTEGER PRIMARY KEY)"}, "CREATE TABLE t (id INTEGER PRIMARY KEY)",
       "ERROR table 't' already exists", ""},
      {{"CREATE TABLE t (id INTEGER PRIMARY KEY)"}, "CREATE TABLE IF NOT EXISTS t (x TEXT PRIMARY KEY, y TEXT)", "ok",
       ""},
      {{"CREATE VIEW t AS SELECT 1"}, "CREATE TABLE IF NOT EXISTS T (id INTEGER PRIMARY KEY)",
       "ERROR view 'T' already exists", ""},
      {{}, "CREATE TABLE _schema (id INTEGER PRIMARY KEY)", "ERROR storage error: table already exists: _schema", ""},
      {{},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a + 1) STORED, "
       "c INTEGER GENERATED ALWAYS AS (b * 2) VIRTUAL)",
       "ERROR GENERATED column 'c' cannot reference another generated column", ""},
      {{}, "CREATE TABLE t (id INTEGER PRIMARY KEY, B INTEGER GENERATED ALWAYS AS (b + 1) STORED)",
       "ERROR GENERATED column 'b' cannot reference itself", ""},
      {{}, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a + nosuch) STORED)",
       "ok", ""},
      {{},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, UNIQUE (a), UNIQUE (id), UNIQUE (a), "
       "UNIQUE (a, b), UNIQUE (b, a))",
       "ok", "__uq_t_0, __uq_t_3, __uq_t_4"},
      {{}, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, CONSTRAINT U1 UNIQUE (a), "
           "CONSTRAINT u1 UNIQUE (b))",
       "ERROR index 'u1' already exists", ""},
      {{}, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, CONSTRAINT __uq_t_1 UNIQUE (id, a), UNIQUE (a))",
       "ERROR storage error: table already exists: __idx_t___uq_t_1", ""},
      {{}, "CREATE TABLE t (name TEXT COLLATE NOCASE PRIMARY KEY, n INTEGER)", "ok", "__pk_t"},
      {{}, "CREATE TABLE t (d INTERVAL PRIMARY KEY)", "ok", "__pk_t"},
      {{}, "CREATE TABLE t (name TEXT PRIMARY KEY, n INTEGER)", "ok", ""},
      {{"CREATE TABLE u (x TEXT COLLATE NOCASE PRIMARY KEY)", "CREATE TABLE v (x TEXT PRIMARY KEY, y TEXT)",
        "CREATE INDEX __pk_t ON v (y)", "CREATE INDEX __pk_t_1 ON u (x)"},
       "CREATE TABLE t (name TEXT COLLATE NOCASE PRIMARY KEY)", "ok", "__pk_t_2"},
      {{}, "CREATE TABLE t (id INTEGER PRIMARY KEY, p INTEGER REFERENCES NoSuch (id))",
       "ERROR unsupported: FOREIGN KEY references non-existent table 'nosuch'", ""},
      {{"CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT)"},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, c TEXT REFERENCES p (code))",
       "ERROR unsupported: no compatible unique index backs the referenced columns in 'p'", ""},
      {{"CREATE TABLE p (id INTEGER PRIMARY KEY)"},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, FOREIGN KEY (a, b) REFERENCES p (id))",
       "ERROR unsupported: foreign key column count mismatch", ""},
      {{"CREATE TABLE p (id INTEGER PRIMARY KEY)"},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, FOREIGN KEY (a) REFERENCES p (nosuch))",
       "ERROR column 'nosuch' not found", ""},
      {{"CREATE TABLE p (id INTEGER PRIMARY KEY)"}, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER REFERENCES p)",
       "ERROR unsupported: foreign key column count mismatch", ""},
      {{"CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE)"},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER, FOREIGN KEY (a) REFERENCES p (id), "
       "FOREIGN KEY (b) REFERENCES p (code), CONSTRAINT Parent_FK FOREIGN KEY (c) REFERENCES p (id))",
       "ok", "__fk_t_0, __fk_t_1, __fk_t_parent_fk"},
      {{"CREATE TABLE p (id INTEGER PRIMARY KEY)"},
       "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER UNIQUE REFERENCES p (id), FOREIGN KEY (id) REFERENCES p (id))",
       "ok", "__uq_t_0, __fk_t_1"},
      {{}, "CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT UNIQUE, up TEXT REFERENCES t (code))", "ok",
       "__uq_t_0, __fk_t_0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 120));
    reset();
    for (const std::string& sql : c.setup) ok(sql);
    EXPECT_EQ(outcome(c.sql), c.outcome);
    if (c.outcome == "ok" && table("t") != nullptr) {
      EXPECT_EQ(index_names("t"), c.indexes);
      commit();
      EXPECT_EQ(index_names("t"), c.indexes) << "after the commit";
    }
  }
}

TEST_F(CreateTableTest, ColumnLimits) {
  struct Case {
    std::size_t columns;
    std::string outcome;
  };
  const Case cases[] = {
      {65536, "ERROR invalid value: schema exceeds 65535 logical columns"},
      {65535, "ERROR invalid value: encoded row exceeds 32767 physical columns"},
      {32769, "ERROR invalid value: encoded row exceeds 32767 physical columns"},
      {32768, "ok"},
  };
  for (const Case& c : cases) {
    reset();
    DdlContext ctx = context();
    auto result = execute_create_table(ctx, wide_table(c.columns));
    EXPECT_EQ(result ? "ok" : "ERROR " + result.error().message(), c.outcome) << c.columns;
  }
  EXPECT_EQ(table("w")->columns().size(), 32768u);
}

TEST_F(CreateTableTest, StoredDefinitionAndTrees) {
  ok("CREATE TABLE Parent (ID INTEGER PRIMARY KEY, Name TEXT COLLATE NOCASE UNIQUE NOT NULL)");
  ok("CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER DEFAULT 7 CHECK (pid > 0), "
     "CONSTRAINT Pos CHECK (id > 0), FOREIGN KEY (pid) REFERENCES PARENT (Id) ON DELETE CASCADE) STRICT");
  commit();
  const TableSchema* parent = table("parent");
  const TableSchema* child = table("child");
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(parent->name, "parent");
  EXPECT_EQ(parent->columns()[1].name, "name");
  EXPECT_EQ(parent->columns()[1].collation, Collation::NoCase);
  EXPECT_FALSE(parent->columns()[1].nullable);
  EXPECT_EQ(index_names("parent"), "__uq_parent_0");
  EXPECT_EQ(child->columns()[1].default_sql, "7");
  EXPECT_EQ(child->columns()[1].check_sql, "pid > 0");
  ASSERT_EQ(child->check_constraints.size(), 1u);
  EXPECT_EQ(child->check_constraints[0].name, "Pos");
  ASSERT_EQ(child->foreign_keys.size(), 1u);
  EXPECT_EQ(child->foreign_keys[0].foreign_table, "parent");
  EXPECT_EQ(child->foreign_keys[0].referred_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(child->foreign_keys[0].on_delete, ForeignKeyAction::Cascade);
  EXPECT_TRUE(child->strict);
  EXPECT_EQ(entries("parent"), 0);
  EXPECT_EQ(entries("__idx_parent___uq_parent_0"), 0);
  EXPECT_EQ(entries("__idx_child___fk_child_0"), 0);
}

}  // namespace
}  // namespace roz::sql::testing
