#include <gtest/gtest.h>

#include <string>

#include "sql/executor/ddl_fixture.h"
#include "sql/executor/write/table_changes.h"

namespace roz::sql::testing {
namespace {

class DropIndexTest : public DdlTest {};

TEST_F(DropIndexTest, RefusesWhatATableStillNeeds) {
  ok("CREATE TABLE p (name TEXT COLLATE NOCASE PRIMARY KEY, code TEXT UNIQUE)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p (code), pname TEXT REFERENCES p (name))");
  ok("CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER)");
  ok("CREATE TABLE b (id INTEGER PRIMARY KEY, x INTEGER)");
  ok("CREATE INDEX same ON a (x)");
  ok("CREATE INDEX same ON b (x)");
  struct Case {
    std::string sql;
    std::string outcome;
  };
  const Case cases[] = {
      {"DROP INDEX Nope", "ERROR index 'Nope' not found"},
      {"DROP INDEX IF EXISTS nope", "ok"},
      {"DROP INDEX Same", "ERROR unsupported: ambiguous index name 'Same': tables 'a' and 'b' both have one"},
      {"DROP INDEX __pk_p", "ERROR unsupported: cannot drop index '__pk_p': required to enforce the primary key of 'p'"},
      {"DROP INDEX __uq_p_0", "ERROR unsupported: cannot drop index '__uq_p_0': required by a reference to 'p'"},
      {"DROP INDEX __fk_c_0", "ERROR unsupported: cannot drop index '__fk_c_0': required to enforce a foreign key on "
                              "'c'"},
      // A second index of the same shape takes over.
      {"CREATE UNIQUE INDEX pk2 ON p (name)", "ok"},
      {"DROP INDEX __PK_P", "ok"},
      {"DROP INDEX pk2", "ERROR unsupported: cannot drop index 'pk2': required to enforce the primary key of 'p'"},
      {"CREATE INDEX fk2 ON c (pcode)", "ok"},
      {"DROP INDEX __fk_c_0", "ok"},
      {"DROP INDEX fk2", "ERROR unsupported: cannot drop index 'fk2': required to enforce a foreign key on 'c'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.outcome) << c.sql;
  commit();
  EXPECT_EQ(index_names("p"), "__uq_p_0, pk2");
  EXPECT_EQ(index_names("c"), "__fk_c_1, fk2");
  EXPECT_EQ(entries("__idx_p___pk_p"), -1);
  EXPECT_EQ(entries("__idx_c___fk_c_0"), -1);
}

TEST_F(DropIndexTest, DropsTheEntriesAndOnlyAnAnnIndexDropsTheSegment) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, v VECTOR(2))");
  insert("t", "1, 1, '[1, 2]'");
  ok("CREATE INDEX i ON t (a)");
  ok("CREATE INDEX av ON t USING ann (v)");
  ASSERT_TRUE(txn().create_table(txn::name_bytes(ann_segment_table_name("t"))));
  ok("DROP INDEX i");
  EXPECT_EQ(entries("__idx_t_i"), -1);
  EXPECT_EQ(entries("__annseg_t"), 0);
  ok("CREATE INDEX i ON t (a)");
  EXPECT_EQ(entries("__idx_t_i"), 1);
  ok("DROP INDEX av");
  EXPECT_EQ(entries("__annseg_t"), -1);
  EXPECT_EQ(index_names("t"), "i");
}

}  // namespace
}  // namespace roz::sql::testing
