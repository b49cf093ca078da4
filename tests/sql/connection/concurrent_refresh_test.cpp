// REFRESH MATERIALIZED VIEW CONCURRENTLY when another connection commits
// between its snapshot phase and its write phase: rows of the queried table
// do not matter (the snapshot's result is applied), a change of the view's
// table definition fails the refresh and leaves the view as it was.
#include "sql/connection/concurrent_refresh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/frontend/parse_statement.h"
#include "support/catalog_fixture.h"

namespace roz::sql {
namespace {

void ok(Connection& c, std::string_view sql) {
  auto r = c.execute(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

std::vector<std::int64_t> ids(Connection& c) {
  auto rows = c.query("SELECT id FROM mv ORDER BY id");
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::int64_t> out;
  if (rows) {
    for (const Row& row : rows->rows) out.push_back(row[0].as_integer());
  }
  return out;
}

TEST(ConcurrentRefresh, ACommitBetweenThePhases) {
  struct Case {
    const char* between;  // committed by another connection between the phases
    const char* error;    // empty when the refresh succeeds
    std::vector<std::int64_t> after;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (4, 40)", "", {2, 3}},
      {"CREATE INDEX mv_other ON mv (v)", "invalid value: materialized view definition changed during concurrent refresh", {1, 2}},
      {"DROP MATERIALIZED VIEW mv", "table 'mv' not found", {}},
  };
  for (const Case& c : cases) {
    auto db = test::memory_database();
    auto writer = Connection::open(db);
    ASSERT_TRUE(writer.has_value());
    ok(*writer, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
    ok(*writer, "INSERT INTO t VALUES (1, 10), (2, 20)");
    ok(*writer, "CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM t");
    ok(*writer, "CREATE UNIQUE INDEX mv_id ON mv (id)");
    ok(*writer, "DELETE FROM t WHERE id = 1");
    ok(*writer, "INSERT INTO t VALUES (3, 30)");

    txn::ReadTxn read = db->begin_read();
    auto loaded = load_catalog(*db, read);
    ASSERT_TRUE(loaded.has_value());
    ConnectionState state(std::move(*loaded), 7);
    auto parsed = parse_statement("REFRESH MATERIALIZED VIEW CONCURRENTLY mv", false);
    ASSERT_TRUE(parsed.has_value());

    auto prepared = prepare_refresh_in_snapshot(state, *db, *parsed->get_if<RefreshMatviewStmt>());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ok(*writer, c.between);
    auto applied = apply_prepared_refresh(state, *db, *prepared);
    if (*c.error == '\0') {
      EXPECT_TRUE(applied.has_value()) << c.between << ": " << applied.error().message();
    } else {
      ASSERT_FALSE(applied.has_value()) << c.between;
      EXPECT_EQ(applied.error().message(), c.error) << c.between;
    }
    if (!c.after.empty()) {
      EXPECT_EQ(ids(*writer), c.after) << c.between;
    }
  }
}

}  // namespace
}  // namespace roz::sql
