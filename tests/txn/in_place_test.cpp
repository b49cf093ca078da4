#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/integrity/check.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using test::int_key;
using test::text_of;

// Every 50th value is long enough for an overflow chain.
std::string value_of(std::uint32_t n, char fill) {
  return std::string(1, fill) + std::to_string(n) + std::string(n % 50 == 0 ? 3000 : 20, 'v');
}

void check_file(TxnManager& manager) {
  test::check_page_accounting(manager);
  auto report = integrity::check(manager, nullptr, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok());
}

struct InPlaceTest : ::testing::Test {
  void SetUp() override {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (std::uint32_t i = 0; i < kRows; ++i) {
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(int_key(i)), bytes_of(value_of(i, 'a'))));
    }
    test::commit(std::move(w));
  }
  static constexpr std::uint32_t kRows = 2000;
  test::OpenDb db = test::create_db();
};

TEST_F(InPlaceTest, BatchReplaceCountsOnlyPresentKeys) {
  auto w = test::begin_write(*db.manager);
  std::vector<WriteTxn::KeyValue> pairs;
  const auto add = [&](std::uint32_t n, std::string value) {
    const std::string k = int_key(n);
    pairs.push_back({{k.begin(), k.end()}, {value.begin(), value.end()}});
  };
  add(3, std::string(3000, 'L'));  // inline becomes an overflow chain
  add(50, "short");                // an overflow chain becomes inline
  add(777, value_of(777, 'z'));
  add(kRows + 1, std::string(3000, 'M'));  // absent: its staged chain is freed
  add(kRows + 2, "absent");
  auto r = w.rewrite_values(bytes_of("t"), pairs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(w.change_count(), 1u);
  test::commit(std::move(w));
  check_file(*db.manager);
  auto rows = test::dump_table(*db.manager, "t");
  ASSERT_EQ(rows.size(), kRows);
  EXPECT_EQ(rows[int_key(3)], std::string(3000, 'L'));
  EXPECT_EQ(rows[int_key(50)], "short");
  EXPECT_EQ(rows[int_key(777)], value_of(777, 'z'));
  EXPECT_EQ(rows[int_key(778)], value_of(778, 'a'));

  // An empty batch answers 0 before any check, even on a poisoned
  // transaction.
  auto poisoned = test::begin_write(*db.manager);
  poisoned.mark_failed(WriteTxnState::Failed);
  auto empty = poisoned.rewrite_values(bytes_of("t"), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  EXPECT_FALSE(poisoned.rewrite_values(bytes_of("t"), pairs));
}

TEST_F(InPlaceTest, BatchReplaceSplitsLeavesThatOutgrowTheirPage) {
  auto w = test::begin_write(*db.manager);
  std::vector<WriteTxn::KeyValue> pairs;
  const auto grown = [](std::uint32_t n) { return std::string(1500, static_cast<char>('a' + n % 26)); };
  for (std::uint32_t n = 0; n < kRows; n += 3) {
    const std::string k = int_key(n);
    const std::string v = grown(n);
    pairs.push_back({{k.begin(), k.end()}, {v.begin(), v.end()}});
  }
  auto r = w.rewrite_values(bytes_of("t"), pairs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, pairs.size());
  test::commit(std::move(w));
  check_file(*db.manager);
  auto rows = test::dump_table(*db.manager, "t");
  ASSERT_EQ(rows.size(), kRows);
  for (std::uint32_t n : {0u, 1u, 50u, 999u, 1998u, 1999u}) {
    EXPECT_EQ(rows[int_key(n)], n % 3 == 0 ? grown(n) : value_of(n, 'a')) << n;
  }
}

}  // namespace
}  // namespace roz::txn
