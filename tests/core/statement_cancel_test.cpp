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

// The thread's kept token, once the transactions the database begins (which
// read through it) are seen to carry the token the locked read returns.
const CancelToken* current(Database& db) {
  const CancelToken* locked = db.cancel_token().get();
  EXPECT_EQ(db.begin_read().cancel_token().get(), locked);
  auto write = db.begin_write();
  if (!write) {
    ADD_FAILURE() << "no write transaction";
  } else {
    EXPECT_EQ(write->cancel_token().get(), locked);
  }
  return statement_cancel_token(db).get();
}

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
