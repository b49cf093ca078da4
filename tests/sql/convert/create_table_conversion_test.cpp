#include "sql/convert/create_table_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


// The converted column of CREATE TABLE t (<column>).
std::string column_of(const std::string& column) {
  std::string s = statement("CREATE TABLE t (" + column + ")");
  const std::string prefix = "CreateTable(CreateTableStmt { name: \"t\", columns: [";
  if (!s.starts_with(prefix)) return s;
  return s.substr(prefix.size(), s.find("]", s.find("collation:")) - prefix.size());
}

TEST(CreateTableConversion, TablesAndConstraints) {
  expect_statements({
      {"CREATE TABLE T (Id INTEGER PRIMARY KEY, Name TEXT UNIQUE)",
       R"x(CreateTable(CreateTableStmt { name: "T", columns: [ColumnSpec { name: "Id", data_type: Integer, )x"
       R"x(is_primary_key: true, collation: Binary }, ColumnSpec { name: "Name", data_type: Text, nullable: true, )x"
       R"x(collation: Binary }], primary_key: ["Id"], unique_indices: [UniqueIndexDef { columns: ["name"] }] }))x"},
      {"CREATE TEMP TABLE IF NOT EXISTS t (a INT UNIQUE PRIMARY KEY) STRICT",
       R"x(CreateTable(CreateTableStmt { name: "t", columns: [ColumnSpec { name: "a", data_type: Integer, )x"
       R"x(is_primary_key: true, collation: Binary }], primary_key: ["a"], if_not_exists: true, strict: true, temporary: true }))x"},
      {"CREATE TABLE t (id INT, ID2 INT, PRIMARY KEY (ID, ID2), CONSTRAINT U UNIQUE (Id, ID2), "
       "CONSTRAINT positive CHECK (id > 0), CONSTRAINT fk FOREIGN KEY (ID2) REFERENCES P.Q (X) ON UPDATE SET NULL "
       "DEFERRABLE INITIALLY DEFERRED)",
       R"x(CreateTable(CreateTableStmt { name: "t", columns: [ColumnSpec { name: "id", data_type: Integer, nullable: true, )x"
       R"x(collation: Binary }, ColumnSpec { name: "ID2", data_type: Integer, is_primary_key: true, collation: Binary }], )x"
       R"x(primary_key: ["ID", "ID2"], check_constraints: [TableCheckConstraint { name: Some("positive"), expr: BinaryOp { )x"
       R"x(left: Column("id"), op: Gt, right: Literal(Integer(0)) }, sql: "id > 0" }], foreign_keys: [ForeignKeyDef { )x"
       R"x(name: Some("fk"), columns: ["id2"], foreign_table: "p.q", referred_columns: ["x"], on_delete: NoAction, on_update: SetNull, )x"
       R"x(deferrable: true, initially_deferred: true }], unique_indices: [UniqueIndexDef { name: Some("U"), )x"
       R"x(columns: ["id", "id2"] }] }))x"},
      {"CREATE TABLE t (a INT, UNIQUE NULLS NOT DISTINCT (a))", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"CREATE TABLE t (a INT, CHECK (a IN (SELECT 1)))", "unsupported: subquery in CHECK constraint"},
      // Keys over anything but plain names are refused, not weakened.
      {"CREATE TABLE t (email TEXT, UNIQUE (lower(email)))",
       "unsupported: UNIQUE constraint over an expression or qualified name: lower(email)"},
      {"CREATE TABLE t (a INT, UNIQUE (t.a))", "unsupported: UNIQUE constraint over an expression or qualified name: t.a"},
      {"CREATE TABLE t (a INT, b TEXT, PRIMARY KEY (a, lower(b)))",
       "unsupported: PRIMARY KEY constraint over an expression or qualified name: lower(b)"},
      // Forms whose columns come from elsewhere.
      {"CREATE TABLE t AS SELECT 1", "unsupported: CREATE TABLE ... AS"},
      {"CREATE TABLE t (a INT) AS SELECT 1", "unsupported: CREATE TABLE ... AS"},
      {"CREATE TABLE t (LIKE u)", "unsupported: CREATE TABLE ... LIKE"},
      {"CREATE TABLE `t` CLONE u", "unsupported: CREATE TABLE ... CLONE"},
      {"CREATE TABLE `t` (a INT, KEY k (a)) WITHOUT ROWID",
       R"x(CreateTable(CreateTableStmt { name: "t", columns: [ColumnSpec { name: "a", data_type: Integer, nullable: true, )x"
       R"x(collation: Binary }] }))x"},
  });
}

TEST(CreateTableConversion, ColumnOptions) {
  struct ColumnCase {
    const char* column;
    const char* expected;
  };
  const ColumnCase cases[] = {
      {"id INTEGER PRIMARY KEY NULL", R"x(ColumnSpec { name: "id", data_type: Integer, nullable: true, is_primary_key: true, )x"
                                      R"x(collation: Binary })x"},
      {"a INT NOT NULL NULL", R"x(ColumnSpec { name: "a", data_type: Integer, nullable: true, collation: Binary })x"},
      {"a INT DEFAULT 1 DEFAULT 2 + 3",
       R"x(ColumnSpec { name: "a", data_type: Integer, nullable: true, default_expr: Some(BinaryOp { left: )x"
       R"x(Literal(Integer(2)), op: Add, right: Literal(Integer(3)) }), default_sql: Some("2 + 3"), collation: Binary })x"},
      {"x INT CONSTRAINT positive CHECK (x > 0)",
       R"x(ColumnSpec { name: "x", data_type: Integer, nullable: true, check_expr: Some(BinaryOp { left: Column("x"), )x"
       R"x(op: Gt, right: Literal(Integer(0)) }), check_sql: Some("x > 0"), collation: Binary })x"},
      {"a INTEGER GENERATED ALWAYS AS (b + 1)",
       R"x(ColumnSpec { name: "a", data_type: Integer, nullable: true, generated_expr: Some(BinaryOp { left: Column("b"), )x"
       R"x(op: Add, right: Literal(Integer(1)) }), generated_sql: Some("b + 1"), generated_kind: Some(Virtual), collation: Binary })x"},
      {"a INTEGER AS (b) STORED",
       R"x(ColumnSpec { name: "a", data_type: Integer, nullable: true, generated_expr: Some(Column("b")), )x"
       R"x(generated_sql: Some("b"), generated_kind: Some(Stored), collation: Binary })x"},
      {"d INTERVAL", R"x(ColumnSpec { name: "d", data_type: Interval, nullable: true, collation: IntervalLength })x"},
      {"n INTEGER COLLATE NOCASE", R"x(ColumnSpec { name: "n", data_type: Integer, nullable: true, collation: NoCase })x"},
      {"a TEXT COMMENT 'x' CHARACTER SET utf8", R"x(ColumnSpec { name: "a", data_type: Text, nullable: true, collation: Binary })x"},
      {"d INTERVAL COLLATE NOCASE", "unsupported: collations are not supported by type INTERVAL"},
      {"a INT GENERATED ALWAYS AS IDENTITY",
       "unsupported: identity columns not yet supported; use INTEGER PRIMARY KEY for autoincrement"},
      {"a INT DEFAULT 0 GENERATED ALWAYS AS (b) STORED", "unsupported: DEFAULT and GENERATED cannot be combined"},
      {"a INT GENERATED ALWAYS AS (b) STORED DEFAULT 0", "unsupported: DEFAULT and GENERATED cannot be combined"},
      {"a INT PRIMARY KEY GENERATED ALWAYS AS (b)", "unsupported: GENERATED column cannot be PRIMARY KEY"},
      {"a INT GENERATED ALWAYS AS (count(*)) STORED", "unsupported: aggregate functions are not allowed in GENERATED"},
      {"a INT GENERATED ALWAYS AS (row_number() OVER ())", "unsupported: window functions are not allowed in GENERATED"},
      {"a INT GENERATED ALWAYS AS ((SELECT 1))", "unsupported: subquery in GENERATED expression"},
      {"a TIMESTAMP GENERATED ALWAYS AS (now())", "unsupported: volatile function NOW() not allowed in GENERATED expression"},
      {"a BOOLEAN GENERATED ALWAYS AS (doc @? '$.a')",
       "unsupported: session-time-zone-dependent JSON path evaluation not allowed in GENERATED expression"},
      {"a INT UNIQUE NULLS NOT DISTINCT", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"a NUMERIC", "unsupported: data type: NUMERIC"},
  };
  for (const ColumnCase& c : cases) EXPECT_EQ(column_of(c.column), c.expected) << c.column;

  EXPECT_EQ(statement("CREATE TABLE t (Pid INT REFERENCES Parent(ID) ON DELETE CASCADE)"),
            R"x(CreateTable(CreateTableStmt { name: "t", columns: [ColumnSpec { name: "Pid", data_type: Integer, )x"
            R"x(nullable: true, collation: Binary }], foreign_keys: [ForeignKeyDef { columns: ["pid"], foreign_table: )x"
            R"x("parent", referred_columns: ["id"], on_delete: Cascade, on_update: NoAction }] }))x");
}

}  // namespace
}  // namespace roz::sql::testing
