#include "txn/read_counters.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;

TEST(ReadCounters, ScopesCountTheirDatabaseOnly) {
  auto a = test::create_db();
  auto b = test::create_db();
  for (auto* db : {&a, &b}) {
    auto w = test::begin_write(*db->manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of("v")));
    test::commit(std::move(w));
  }
  auto guard = read_counters::register_scope(*a.manager);
  auto visit = [](TxnManager& m, int stop_after) {
    auto w = test::begin_write(m);
    int seen = 0;
    ASSERT_TRUE(w.for_each_from(bytes_of("t"), {}, [&](Bytes, Bytes) -> std::expected<bool, StorageError> {
      return ++seen < stop_after;
    }));
  };
  visit(*b.manager, 100);
  EXPECT_EQ(guard.value(), 0u);
  visit(*a.manager, 1);
  EXPECT_EQ(guard.value(), 1u);
  visit(*a.manager, 100);
  EXPECT_EQ(guard.value(), 31u);
  EXPECT_EQ(a.manager->read_counter(), 31u);
  EXPECT_EQ(b.manager->read_counter(), 30u);
}

TEST(ReadCounters, WorkersCountForTheThreadThatBeganTheTransaction) {
  auto db = test::create_db();
  auto guard = read_counters::register_scope(*db.manager);
  ReadTxn r = db.manager->begin_read();
  auto late = read_counters::open_in_txn(r);
  // On the beginning thread each scope appears once although both are in
  // the registry and in the transaction.
  EXPECT_EQ(read_counters::unique_scopes(r).size(), 2u);
  std::size_t on_worker = 0;
  std::thread worker([&] {
    const auto scopes = read_counters::unique_scopes(r);
    on_worker = scopes.size();
    ReadCountCharge charge(scopes, *db.manager);
    charge.add(7);
  });
  worker.join();
  EXPECT_EQ(on_worker, 2u);
  EXPECT_EQ(guard.value(), 7u);
  EXPECT_EQ(late.value(), 7u);
  {
    ReadCountCharge charge(read_counters::unique_scopes(r), *db.manager);
    charge.add(3);
  }
  EXPECT_EQ(guard.value(), 10u);
  EXPECT_EQ(late.value(), 10u);
}

}  // namespace
}  // namespace roz::txn
