// REINDEX over catalogs and entry tables SQL cannot produce: a definition
// written before INTERVAL keys compared under the interval rule, and an
// entry table out of step with its rows.
#include <gtest/gtest.h>

#include "sql/executor/ddl_fixture.h"
#include "sql/schema/schema_format.h"

namespace roz::sql::testing {
namespace {

class Reindex : public DdlTest {
 protected:
  // Table l as an older catalog stored it: its INTERVAL key under the binary
  // rule and no primary-key equality index.
  void legacy_interval_table() {
    ok("CREATE TABLE l (k INTERVAL PRIMARY KEY, v TEXT)");
    const TableSchema& current = *table("l");
    std::vector<ColumnDef> columns = current.columns();
    columns[0].collation = Collation::Binary;
    for (const IndexDef& index : current.indexes) {
      ASSERT_TRUE(txn().drop_table(txn::name_bytes(index_tree_name("l", index.name))).has_value());
    }
    auto legacy = TableSchema::create("l", std::move(columns), {0}, {}, {}, {}, {});
    ASSERT_TRUE(legacy.has_value());
    ASSERT_TRUE(save_table_schema(txn(), *legacy).has_value());
    commit();
    ASSERT_TRUE(table("l")->indexes.empty());
  }

  Collation key_rule() { return table("l")->columns()[0].collation; }

  // The statement through the schema dispatch alone, without the savepoint
  // the connection's statement handling would add: what it leaves is its own.
  std::string alone(std::string_view sql) {
    auto statement = parse_statement(sql, false);
    if (!statement) return "ERROR " + statement.error().message();
    DdlContext ctx = context();
    auto result = execute_ddl_statement(ctx, *statement);
    return result ? "ok" : "ERROR " + result.error().message();
  }
};

TEST_F(Reindex, RepairsTheConstraintIndexesAfterTheIntervalRule) {
  legacy_interval_table();
  insert("l", "'1 month', 'a'");
  insert("l", "'2 days', 'b'");
  ok("REINDEX TABLE l");
  EXPECT_EQ(key_rule(), Collation::IntervalLength);
  EXPECT_EQ(index_names("l"), "__pk_l");
  EXPECT_EQ(entries("__idx_l___pk_l"), 2);
  commit();
  EXPECT_EQ(key_rule(), Collation::IntervalLength);
  EXPECT_EQ(index_names("l"), "__pk_l");
}

TEST_F(Reindex, AFailureRestoresEveryTableAndIndex) {
  // Rows equal under the interval rule: the repair cannot hold them.
  legacy_interval_table();
  insert("l", "'1 month', 'a'");
  insert("l", "'30 days', 'b'");
  EXPECT_EQ(alone("REINDEX l"),
            "ERROR unique constraint violated on index 'primary key of 'l' under its declared collation'");
  EXPECT_EQ(key_rule(), Collation::Binary);
  EXPECT_TRUE(table("l")->indexes.empty());
  EXPECT_EQ(entries("__idx_l___pk_l"), -1);

  // A unique index's rows no longer unique, behind a table rebuilt first.
  ok("CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER)");
  ok("CREATE INDEX a_x ON a (x)");
  insert("a", "1, 5");
  ok("CREATE TABLE b (id INTEGER PRIMARY KEY, u INTEGER)");
  ok("CREATE UNIQUE INDEX b_u ON b (u)");
  insert("b", "1, 7");
  const TableSchema& b = *table("b");
  Row stray = row_of("2, 7");
  ASSERT_TRUE(txn().insert(txn::name_bytes("b"), stored_key(b, stray), stored_value(b, stray)).has_value());
  const auto a_index = *txn().table_identity(txn::name_bytes("__idx_a_a_x"));
  EXPECT_EQ(alone("REINDEX DATABASE"), "ERROR unique constraint violated on index 'b_u'");
  EXPECT_EQ(*txn().table_identity(txn::name_bytes("__idx_a_a_x")), a_index);
  EXPECT_EQ(entries("__idx_a_a_x"), 1);
  EXPECT_EQ(entries("__idx_b_b_u"), 1);
  EXPECT_EQ(key_rule(), Collation::Binary);
}

}  // namespace
}  // namespace roz::sql::testing
