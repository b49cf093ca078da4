#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/executor/ddl_fixture.h"
#include "sql/executor/write/table_changes.h"

namespace roz::sql::testing {
namespace {

class DropTableTest : public DdlTest {
 protected:
  // p <- c (references p), s references itself; two rows each.
  void make_tables() {
    ok("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
    ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id))");
    ok("CREATE TABLE s (id INTEGER PRIMARY KEY, up INTEGER REFERENCES s (id))");
    insert("p", "1, 'a'");
    insert("p", "2, 'b'");
    insert("c", "10, 1");
    insert("c", "11, 2");
    insert("s", "1, NULL");
    insert("s", "2, 1");
  }
};

TEST_F(DropTableTest, Refusals) {
  make_tables();
  struct Case {
    std::string sql;
    std::string outcome;
  };
  const Case cases[] = {
      {"DROP TABLE Nope", "ERROR table 'Nope' not found"},
      {"DROP TABLE IF EXISTS nope", "ok"},
      {"DROP TABLE P", "ERROR FOREIGN KEY constraint violated: cannot drop table 'p': referenced by foreign key in 'c'"},
      {"TRUNCATE TABLE Nope", "ERROR table 'nope' not found"},
      {"TRUNCATE TABLE p", "ERROR FOREIGN KEY constraint violated: cannot truncate table 'p': referenced by foreign "
                           "key in 'c'"},
      {"TRUNCATE TABLE p, nope", "ERROR FOREIGN KEY constraint violated: cannot truncate table 'p': referenced by "
                                 "foreign key in 'c'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.outcome) << c.sql;
  EXPECT_EQ(rows("p"), "1, 'a'; 2, 'b'");
}

TEST_F(DropTableTest, TruncateEmptiesTablesAndIndexesAndCountsRows) {
  make_tables();
  EXPECT_EQ(outcome("TRUNCATE c, p, c"), "count 4");
  EXPECT_EQ(rows("p"), "");
  EXPECT_EQ(rows("c"), "");
  EXPECT_EQ(entries("__idx_p___uq_p_0"), 0);
  EXPECT_EQ(entries("__idx_c___fk_c_0"), 0);
  EXPECT_EQ(outcome("TRUNCATE TABLE s"), "count 2");
  EXPECT_EQ(outcome("TRUNCATE TABLE s"), "count 0");
  EXPECT_TRUE(cache().dirty_tables().contains("p"));
  EXPECT_EQ(index_names("p"), "__uq_p_0");
}

TEST_F(DropTableTest, DropRemovesEverythingStoredForTheTable) {
  make_tables();
  ok("CREATE TRIGGER tr AFTER INSERT ON c BEGIN SELECT 1; END");
  ASSERT_TRUE(txn().create_table(txn::name_bytes(ann_segment_table_name("c"))));
  ok("DROP TABLE c");
  ok("DROP TABLE s");
  commit();
  EXPECT_EQ(table("c"), nullptr);
  for (const char* tree : {"c", "__idx_c___fk_c_0", "__annseg_c", "s"}) EXPECT_EQ(entries(tree), -1) << tree;
  EXPECT_EQ(entries("_schema"), 1);
  EXPECT_EQ(entries("_triggers"), 0);
  EXPECT_FALSE(cache().find_trigger("tr"));

  // The names are free again, and nothing of the old table comes back.
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY)");
  ok("CREATE TRIGGER tr AFTER INSERT ON c BEGIN SELECT 1; END");
  EXPECT_EQ(index_names("c"), "");
  EXPECT_EQ(rows("c"), "");
  ok("DROP TABLE p");
}

}  // namespace
}  // namespace roz::sql::testing
