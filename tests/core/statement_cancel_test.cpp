#include "core/statement_cancel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/database.h"
#include "support/catalog_fixture.h"

namespace roz::core {
namespace {

using buffer::CancelToken;
using buffer::SharedCancelToken;

const CancelToken* current(const Database& db) { return statement_cancel_token(db).get(); }

// The thread's kept token must follow every way the database's answer can
// change: an install, a second database read in between, a scope, an install
// from another thread, and a database ending (its address may be reused).
TEST(StatementCancel, FollowsTheTokenTheDatabaseWouldReturn) {
  auto a = test::memory_database();
  auto b = test::memory_database();
  ASSERT_TRUE(a && b);
  auto t1 = std::make_shared<CancelToken>();
  auto t2 = std::make_shared<CancelToken>();

  EXPECT_EQ(current(*a), nullptr);
  a->set_cancel(t1);
  EXPECT_EQ(current(*a), t1.get());
  EXPECT_EQ(current(*a), t1.get());
  EXPECT_EQ(current(*b), nullptr);
  b->set_cancel(t2);
  EXPECT_EQ(current(*b), t2.get());
  EXPECT_EQ(current(*a), t1.get());
  {
    const CancelScope scope = a->scoped_cancel(t2);
    EXPECT_EQ(current(*a), t2.get());
    EXPECT_EQ(current(*b), t2.get());
    const CancelScope none = a->scoped_cancel(nullptr);
    EXPECT_EQ(current(*a), nullptr);
  }
  EXPECT_EQ(current(*a), t1.get());
  std::thread([&] { a->set_cancel(t2); }).join();
  EXPECT_EQ(current(*a), t2.get());
  a->set_cancel(nullptr);
  EXPECT_EQ(current(*a), nullptr);
  EXPECT_EQ(current(*b), t2.get());

  for (int i = 0; i < 4; ++i) {
    auto db = test::memory_database();
    ASSERT_TRUE(db);
    EXPECT_EQ(current(*db), nullptr) << "round " << i;
    db->set_cancel(t1);
    EXPECT_EQ(current(*db), t1.get()) << "round " << i;
  }
}

}  // namespace
}  // namespace roz::core
