#include <gtest/gtest.h>

#include <map>
#include <random>

#include "page/overflow.h"
#include "support/seed.h"
#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using test::numbered_key;
using test::text_of;

TEST(Savepoint, RollbackDropsEverythingSinceAndKeepsWhatCameBefore) {
  auto db = test::create_db();
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(numbered_key("k", i)), bytes_of("v")));
    test::commit(std::move(w));
  }
  auto w = test::begin_write(*db.manager);
  const TxnId first = w.txn_id();
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("before"), bytes_of("1")));
  const PageId root_before = w.table_state(bytes_of("t"))->root;
  const page::Page root_page = *w.resident_page(root_before);
  const PageId next_id = w.allocator().next_id();
  const std::size_t freed = w.allocator().freed().size();
  const std::size_t allocated = w.allocator().allocated().size();
  const std::uint64_t changes = w.change_count();

  auto sp = w.savepoint();
  ASSERT_TRUE(sp);
  EXPECT_EQ(w.txn_id(), first + 1);
  // A page written before the savepoint is copied before its next change.
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("after"), bytes_of(std::string(30000, 'x'))));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(numbered_key("z", i)), bytes_of("w")));
  EXPECT_NE(w.table_state(bytes_of("t"))->root, root_before);
  EXPECT_EQ(*w.resident_page(root_before), root_page);
  std::vector<PageId> since(w.allocator().allocated().begin() + static_cast<std::ptrdiff_t>(allocated),
                            w.allocator().allocated().end());
  ASSERT_GT(since.size(), 4u);  // a chain of four pages, copies and splits

  ASSERT_TRUE(w.rollback_to(std::move(*sp)));
  EXPECT_EQ(w.txn_id(), first + 2);
  for (PageId id : since) EXPECT_EQ(w.resident_page(id), nullptr) << id;
  EXPECT_EQ(w.table_state(bytes_of("t"))->root, root_before);
  EXPECT_EQ(w.allocator().next_id(), next_id);
  EXPECT_EQ(w.allocator().freed().size(), freed);
  EXPECT_EQ(w.allocator().allocated().size(), allocated);
  EXPECT_EQ(w.change_count(), changes);
  EXPECT_FALSE(*w.get(bytes_of("t"), bytes_of("after")));
  EXPECT_TRUE(*w.get(bytes_of("t"), bytes_of("before")));
  // Work after the rollback commits normally under the newest id.
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("later"), bytes_of("2")));
  test::commit(std::move(w));
  EXPECT_EQ(db.manager->commit_slot().txn_id, first + 2);
  const auto table = test::dump_table(*db.manager, "t");
  EXPECT_EQ(table.size(), 202u);
  EXPECT_FALSE(table.contains("after"));
  test::check_page_accounting(*db.manager);
  // Savepoints and rollbacks used ids: the next writer skips them.
  auto next = test::begin_write(*db.manager);
  EXPECT_EQ(next.txn_id(), first + 3);
}

TEST(Savepoint, RollbackRestoresAHealthyState) {
  auto db = test::create_db();
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k"), bytes_of(std::string(100, 'v'))));
  auto healthy = w.savepoint();
  ASSERT_TRUE(healthy);
  w.set_read_budget(std::make_shared<ReadBudget>(10, 10));
  // Fails after its lookup: the transaction is poisoned.
  ASSERT_FALSE(w.insert_if_absent(bytes_of("t"), bytes_of("k"), bytes_of("x")));
  ASSERT_EQ(w.state(), WriteTxnState::Failed);
  auto failed = w.savepoint();  // taken in any state, recording it
  ASSERT_TRUE(failed);
  ASSERT_TRUE(w.rollback_to(std::move(*healthy)));
  EXPECT_EQ(w.state(), WriteTxnState::Active);
  w.set_read_budget(nullptr);
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k2"), bytes_of("v")));
  ASSERT_TRUE(w.rollback_to(std::move(*failed)));
  EXPECT_EQ(w.state(), WriteTxnState::Failed);
}

// Inserts and erases of small key ranges, some inside savepoints that are
// kept or rolled back, answer as a model set does: a savepoint changes the
// transaction id, so no cached path may name a page from before it.
TEST(Savepoint, CachedPathsStayTrueAcrossSavepoints) {
  const std::uint64_t seed = test::storage_seed("Savepoint.CachedPathsStayTrueAcrossSavepoints");
  std::mt19937_64 rng(seed);
  auto db = test::create_db();
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  std::map<std::string, bool> model;
  const std::string value(200, 'v');
  for (int round = 0; round < test::rounds(1500); ++round) {
    const bool inside = rng() % 3 == 0;
    std::optional<WriteTxnSavepoint> sp;
    const auto saved = model;
    if (inside) {
      auto s = w.savepoint();
      ASSERT_TRUE(s);
      sp.emplace(std::move(*s));
    }
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
      const std::string key = numbered_key("k", static_cast<int>(rng() % 300));
      if (rng() % 3 == 0) {
        auto erased = w.erase(bytes_of("t"), bytes_of(key));
        ASSERT_TRUE(erased);
        ASSERT_EQ(*erased, model.erase(key) == 1) << "erase " << key << " in round " << round;
      } else {
        auto stored = w.insert_new(bytes_of("t"), bytes_of(key), bytes_of(value));
        ASSERT_TRUE(stored);
        ASSERT_EQ(*stored, model.emplace(key, true).second) << "insert " << key << " in round " << round;
      }
    }
    if (inside && rng() % 2 == 0) {
      ASSERT_TRUE(w.rollback_to(std::move(*sp)));
      model = saved;
    }
  }
  for (const auto& [key, present] : model) {
    auto found = w.get(bytes_of("t"), bytes_of(key));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->has_value()) << key;
  }
}

}  // namespace
}  // namespace roz::txn
