#include "txn/write_txn.h"

#include <gtest/gtest.h>

#include "support/page_fixtures.h"
#include "support/txn_fixture.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using test::text_of;

TEST(WriteTxn, RoundTripThroughCommitAndReopen) {
  auto db = test::create_db();
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of("v" + std::to_string(i))));
    }
    auto v = w.get(bytes_of("t"), bytes_of(test::numbered_key("k", 7)));
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(text_of(**v), "v7");
    test::commit(std::move(w));
  }
  auto dumped = test::dump_table(*db.manager, "t");
  EXPECT_EQ(dumped.size(), 2000u);
  auto again = test::reopen_db(db.io->current_image());
  auto reread = test::dump_table(*again.manager, "t");
  EXPECT_EQ(reread, dumped);
}

}  // namespace
}  // namespace roz::txn
