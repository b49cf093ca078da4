// The keyed diff of a concurrent refresh writes only what changed: a result
// equal to the stored rows leaves every tree untouched and the table clean.
#include <gtest/gtest.h>

#include "sql/executor/ddl_fixture.h"

namespace roz::sql::testing {
namespace {

class MatviewDiff : public DdlTest {
 protected:
  // (root, writer of the root page) of a named tree.
  std::pair<std::uint64_t, std::uint64_t> identity(std::string_view tree) {
    auto id = txn().table_identity(txn::name_bytes(tree));
    EXPECT_TRUE(id.has_value() && id->has_value()) << tree;
    if (!id || !*id) return {};
    return {(*id)->first, (*id)->second};
  }
};

TEST_F(MatviewDiff, ARefreshThatChangesNothingWritesNothing) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, r REAL)");
  insert("t", "1, 10, 1.5");
  insert("t", "2, 20, NULL");
  ok("CREATE MATERIALIZED VIEW mv AS SELECT id, v, r FROM t");
  ok("CREATE UNIQUE INDEX mv_v ON mv (v)");
  commit();
  ASSERT_NE(cache().get_matview("mv"), nullptr);
  EXPECT_TRUE(cache().get_matview("mv")->populated);

  const std::uint64_t changes = txn().change_count();
  const auto rows_tree = identity("mv");
  const auto index_tree = identity("__idx_mv_mv_v");
  ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_EQ(txn().change_count(), changes);
  EXPECT_EQ(identity("mv"), rows_tree);
  EXPECT_EQ(identity("__idx_mv_mv_v"), index_tree);
  EXPECT_FALSE(cache().dirty_tables().contains("mv"));

  // One changed row is written, and only then is the table dirty.
  insert("t", "3, 30, 2.5");
  ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_GT(txn().change_count(), changes);
  EXPECT_TRUE(cache().dirty_tables().contains("mv"));
  EXPECT_EQ(rows("mv"), "1, 10, 1.5; 2, 20, NULL; 3, 30, 2.5");
}

}  // namespace
}  // namespace roz::sql::testing
