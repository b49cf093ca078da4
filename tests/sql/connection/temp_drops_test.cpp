// Deferred TEMP drops: the queue of stored names, drains that wait for the
// writer, and the sweep of TEMP tables a dead process left behind.
#include "sql/connection/temp_drops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

void create_trees(core::Database& db, const std::vector<std::string>& names) {
  test::write_catalog(db, [&](txn::WriteTxn& w) {
    for (const auto& name : names) ASSERT_TRUE(w.create_table(txn::name_bytes(name)).has_value()) << name;
  });
}

std::vector<std::string> trees(core::Database& db) {
  std::vector<std::string> out;
  auto names = db.table_names();
  EXPECT_TRUE(names.has_value());
  for (const auto& n : *names) out.emplace_back(txn::name_view(n));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TempDrops, DrainsAtOnceWhenTheWriterIsFree) {
  auto db = test::memory_database();
  create_trees(*db, {"__temp_1_a", "__temp_1_b", "keep"});
  const std::uint64_t counted = pending_temp_drop_queues();
  enqueue_temp_drops(*db, {"__temp_1_a", "__temp_1_gone", "__temp_1_b"});
  EXPECT_EQ(trees(*db), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(pending_temp_drop_queues(), counted);
  EXPECT_EQ(temp_drop_queue(*db, false), nullptr) << "an idle queue leaves the registry";
}

TEST(TempDrops, NamesWaitForTheWriter) {
  auto db = test::memory_database();
  create_trees(*db, {"__temp_2_a"});
  const std::uint64_t counted = pending_temp_drop_queues();
  {
    auto writer = db->begin_write();
    ASSERT_TRUE(writer.has_value());
    enqueue_temp_drops(*db, {"__temp_2_a"});
    auto queue = temp_drop_queue(*db, false);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->names, (std::vector<std::string>{"__temp_2_a"}));
    EXPECT_EQ(pending_temp_drop_queues(), counted + 1);
  }
  EXPECT_EQ(trees(*db), (std::vector<std::string>{"__temp_2_a"}));
  drain_deferred_temp_drops(*db);
  EXPECT_TRUE(trees(*db).empty());
  EXPECT_EQ(pending_temp_drop_queues(), counted);
}

TEST(TempDrops, TheFirstConnectionSweepsLeftoverTempTables) {
  auto db = test::memory_database();
  create_trees(*db, {"__temp_77_left", "users"});
  {
    auto first = Connection::open(db);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(trees(*db), (std::vector<std::string>{"users"}));
    // Later connections of the same handle leave live TEMP tables alone.
    create_trees(*db, {"__temp_78_live"});
    auto second = Connection::open(db);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(trees(*db), (std::vector<std::string>{"__temp_78_live", "users"}));
  }
}

}  // namespace
}  // namespace roz::sql
