// UPDATE and DELETE through their executors on tables the statement files
// cannot declare yet: CHECKs, generated columns and every index kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/executor/dml/update_delete.h"
#include "sql/executor/dml_fixture.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

// t(id INTEGER PRIMARY KEY, a TEXT NOT NULL CHECK (length(a) < 5),
//   b INTEGER CONSTRAINT b_nonzero CHECK (b <> 0),
//   s INTEGER GENERATED ALWAYS AS (id * 10) STORED,
//   v INTEGER GENERATED ALWAYS AS (b + 1) VIRTUAL, CHECK (id < 1000))
// with a unique index on b, an expression index on lower(a) and a partial
// index on b WHERE b > 10.
TableSchema checked_table() {
  std::vector<IndexDef> indexes = {index_on("tb", {"2"}, true), index_on("ta", {"expr:lower(a)"}),
                                   partial(index_on("tbig", {"2"}), "b > 10")};
  TableSchema t = table_of("t",
                           {column("id", kInt, false), with_check(column("a", kText, false), "length(a) < 5"),
                            with_check(column("b", kInt), "b <> 0", "b_nonzero"),
                            generated(column("s", kInt), "id * 10", GeneratedKind::Stored),
                            generated(column("v", kInt), "b + 1", GeneratedKind::Virtual)},
                           {0}, std::move(indexes));
  t.check_constraints.push_back({std::nullopt, expr_of("id < 1000"), "id < 1000"});
  return t;
}

constexpr const char* kRows = "INSERT INTO t (id, a, b) VALUES (1, 'One', 5), (2, 'two', 20), (3, 'Tri', NULL)";

struct Case {
  const char* name;
  const char* sql;
  std::string expected;           // see DmlFixture::run
  std::vector<std::string> rows;  // of t afterwards, in key order
};

TEST(UpdateDelete, RowChanges) {
  const std::vector<Case> cases = {
      {"stored generated column follows a moved key",
       "UPDATE t SET id = id + 10 WHERE id = 1 RETURNING id, s, v",
       "id, s, v: 11, 110, 6",
       {"2, 'two', 20, 20, 21", "3, 'Tri', NULL, 30, NULL", "11, 'One', 5, 110, 6"}},
      {"values in and out of the partial index",
       "UPDATE t SET b = CASE id WHEN 1 THEN 50 WHEN 2 THEN 7 ELSE NULL END",
       "3",
       {"1, 'One', 50, 10, 51", "2, 'two', 7, 20, 8", "3, 'Tri', NULL, 30, NULL"}},
      {"an unchanged row is rewritten and counted",
       "UPDATE t SET a = a WHERE id >= 2",
       "2",
       {"1, 'One', 5, 10, 6", "2, 'two', 20, 20, 21", "3, 'Tri', NULL, 30, NULL"}},
      {"a delete by an indexed value",
       "DELETE FROM t WHERE lower(a) = 'one' OR b = 20 RETURNING id, v",
       "id, v: 1, 6; 2, 21",
       {"3, 'Tri', NULL, 30, NULL"}},
      {"delete without WHERE empties the table and every index", "DELETE FROM t", "3", {}},
      {"a parameter", "DELETE FROM t WHERE id = $1", "1", {"1, 'One', 5, 10, 6", "3, 'Tri', NULL, 30, NULL"}},
      {"NOT NULL", "UPDATE t SET a = NULL WHERE id = 3", "ERROR NOT NULL constraint failed: a", {}},
      {"column CHECK", "UPDATE t SET a = 'toolong'", "ERROR CHECK constraint failed: a", {}},
      {"named CHECK", "UPDATE t SET b = 0 WHERE id = 2", "ERROR CHECK constraint failed: b_nonzero", {}},
      {"table CHECK", "UPDATE t SET id = 1000 WHERE id = 3", "ERROR CHECK constraint failed: id < 1000", {}},
      {"generated target", "UPDATE t SET s = 1", "ERROR cannot update generated column 's'", {}},
      {"unique index", "UPDATE t SET b = 20 WHERE id = 3", "ERROR unique constraint violated on index 'tb'", {}},
      {"moved key onto a present row", "UPDATE t SET id = 2 WHERE id = 1", "ERROR duplicate primary key", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DmlFixture f;
    f.add_table(checked_table());
    ASSERT_EQ(f.run(kRows), "3");
    EXPECT_EQ(f.run(c.sql, {Value::integer(2)}), c.expected);
    if (c.expected.starts_with("ERROR")) continue;
    EXPECT_EQ(f.rows("t"), c.rows);
    f.expect_indexes_match_rebuild("t");
  }
}

// A key moved onto a present row leaves that row as it was.
TEST(UpdateDelete, FailedKeyMoveKeepsThePresentRow) {
  DmlFixture f;
  f.add_table(checked_table());
  ASSERT_EQ(f.run(kRows), "3");
  ASSERT_EQ(f.run("UPDATE t SET id = 3, b = 99 WHERE id = 2"), "ERROR duplicate primary key");
  EXPECT_EQ(f.rows("t"), (std::vector<std::string>{"1, 'One', 5, 10, 6", "3, 'Tri', NULL, 30, NULL"}));
}

// A WHERE over the primary key reaches its rows by a key path, and one the
// path alone guarantees is not tested again; a DELETE that nothing reads
// the old rows of decodes only the columns its WHERE reads. The rows an
// UPDATE or DELETE changes are still those a SELECT with the same WHERE
// reads, for keys of each kind, constants of other kinds and rows older
// than an ADD COLUMN.
TEST(UpdateDelete, TargetsAreTheRowsASelectWithTheSameWhereReads) {
  auto db = test::memory_database();
  auto opened = Connection::open(db);
  ASSERT_TRUE(opened.has_value());
  Connection& c = *opened;
  struct Table {
    std::string definition;
    std::string values;
    std::string newer_key;  // of a row stored after the ADD COLUMN
  };
  const std::vector<Table> tables = {
      {"ti (id INTEGER PRIMARY KEY, v INTEGER, s TEXT)",
       "(1, 1, 'x'), (2, 4, 'y'), (3, NULL, 'x'), (5, 2, NULL), (8, 9, 'z'), (-4, 1, 'y'), (0, 3, 'x')", "100"},
      {"tt (id TEXT PRIMARY KEY, v INTEGER, s TEXT)",
       "('a', 1, 'x'), ('B', 4, 'y'), ('b', NULL, 'x'), ('5', 2, NULL), ('10', 9, 'z'), ('', 1, 'y')", "'q'"},
      {"tr (id REAL PRIMARY KEY, v INTEGER, s TEXT)",
       "(1.5, 1, 'x'), (2.0, 4, 'y'), (-0.0, NULL, 'x'), (3.25, 2, NULL), (10.0, 9, 'z'), (-7.5, 1, 'y')", "100.5"},
  };
  const char* const wheres[] = {
      "id = 5",     "id = 5.5",           "id = '5'",          "id > 2.5",  "id >= '3'",
      "id <= 0",    "id > -0.0",          "id BETWEEN 1.5 AND 8", "id > 'a'", "id BETWEEN 5 AND 1",
      "id > 1 AND id < 9", "id = NULL",   "id > 1 AND id <> 3", "v > 1",     "v % 2 = 0 OR s = 'z'",
      "w = 7",      "w = 3 AND v IS NULL", "s IS NULL OR w > 5",
  };
  const auto ids = [&](const std::string& sql) {
    auto rows = c.query(sql);
    if (!rows) return "ERROR " + rows.error().message();
    std::vector<std::string> out;
    for (const Row& row : rows->rows) out.push_back(shown(row));
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const std::string& id : out) joined += id + "; ";
    return joined;
  };
  for (const auto& [definition, values, newer_key] : tables) {
    ASSERT_TRUE(c.execute("CREATE TABLE " + definition).has_value());
    const std::string name = definition.substr(0, 2);
    ASSERT_TRUE(c.execute("INSERT INTO " + name + " VALUES " + values).has_value());
    // The rows above predate w and read its DEFAULT; one more holds its own.
    ASSERT_TRUE(c.execute("ALTER TABLE " + name + " ADD COLUMN w INTEGER DEFAULT 7").has_value());
    ASSERT_TRUE(c.execute("INSERT INTO " + name + " VALUES (" + newer_key + ", NULL, 'q', 3)").has_value());
    for (const char* where : wheres) {
      SCOPED_TRACE(name + " WHERE " + where);
      const std::string selected = ids("SELECT id FROM " + name + " WHERE " + where);
      const std::string kept = ids("SELECT id FROM " + name + " EXCEPT SELECT id FROM " + name + " WHERE " + where);
      for (const std::string& change : {"DELETE FROM " + name, "UPDATE " + name + " SET v = v + 1"}) {
        ASSERT_TRUE(c.execute("BEGIN").has_value());
        EXPECT_EQ(ids(change + " WHERE " + where + " RETURNING id"), selected) << change;
        ASSERT_TRUE(c.execute("ROLLBACK").has_value());
      }
      ASSERT_TRUE(c.execute("BEGIN").has_value());
      auto deleted = c.execute("DELETE FROM " + name + " WHERE " + where);
      if (selected.starts_with("ERROR ")) {
        // A string constant the key cannot read fails the DELETE as it fails the SELECT.
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ("ERROR " + deleted.error().message(), selected);
      } else {
        ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
        EXPECT_EQ(ids("SELECT id FROM " + name), kept);
      }
      ASSERT_TRUE(c.execute("ROLLBACK").has_value());
    }
  }
}

}  // namespace
}  // namespace roz::sql::testing
