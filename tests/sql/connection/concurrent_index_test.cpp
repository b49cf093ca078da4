// CREATE INDEX CONCURRENTLY when another connection commits between its
// snapshot phase and its write phase: the index must still equal the table
// as committed.
#include "sql/connection/concurrent_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/frontend/parse_statement.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

void ok(Connection& c, std::string_view sql) {
  auto r = c.execute(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

std::uint64_t entries_of(core::Database& db, std::string_view tree) {
  txn::ReadTxn read = db.begin_read();
  auto table = read.table(txn::name_bytes(tree));
  EXPECT_TRUE(table.has_value()) << tree;
  return table ? table->entry_count : 0;
}

TEST(ConcurrentIndex, ACommitBetweenThePhasesIsIndexedToo) {
  for (const bool commit_between : {false, true}) {
    auto db = test::memory_database();
    auto writer = Connection::open(db);
    ASSERT_TRUE(writer.has_value());
    ok(*writer, "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
    ok(*writer, "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'y')");

    txn::ReadTxn read = db->begin_read();
    auto loaded = load_catalog(*db, read);
    ASSERT_TRUE(loaded.has_value());
    ConnectionState state(std::move(*loaded), 7);
    auto parsed = parse_statement("CREATE INDEX CONCURRENTLY t_a ON t (a)", false);
    ASSERT_TRUE(parsed.has_value());
    const auto& create = *parsed->get_if<CreateIndexStmt>();

    auto prepared = prepare_index_in_snapshot(state, *db, create);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    ASSERT_TRUE(prepared->has_value());
    if (commit_between) ok(*writer, "INSERT INTO t VALUES (4, 'y'), (5, 'z')");
    auto installed = install_prepared_index(state, *db, create, std::move(*prepared));
    ASSERT_TRUE(installed.has_value()) << installed.error().message();

    EXPECT_EQ(entries_of(*db, "__idx_t_t_a"), entries_of(*db, "t")) << commit_between;
    auto rows = writer->query("SELECT id FROM t WHERE a = 'y' ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<std::int64_t> ids;
    for (const Row& row : rows->rows) ids.push_back(row[0].as_integer());
    EXPECT_EQ(ids, commit_between ? (std::vector<std::int64_t>{2, 3, 4}) : (std::vector<std::int64_t>{2, 3}));
  }
}

}  // namespace
}  // namespace roz::sql
