#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "support/btree_fixture.h"
#include "support/hooked_io.h"
#include "support/page_fixtures.h"
#include "support/seed.h"
#include "support/txn_fixture.h"
#include "txn/integrity/check.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using test::int_key;
using test::text_of;

std::size_t overflow_pages_since(const WriteTxn& w, std::size_t before) {
  std::size_t n = 0;
  const auto& allocated = w.allocator().allocated();
  for (std::size_t i = before; i < allocated.size(); ++i) {
    const page::Page* p = w.resident_page(allocated[i]);
    n += p != nullptr && p->page_type_raw() == static_cast<std::uint16_t>(page::PageType::Overflow);
  }
  return n;
}

TEST(InsertNew, PresentKeyWritesNothing) {
  auto db = test::create_db();
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (std::uint32_t i = 0; i < 500; ++i)
      ASSERT_TRUE(*w.insert_new(bytes_of("t"), bytes_of(int_key(i)), bytes_of("v")));
    test::commit(std::move(w));
  }
  auto w = test::begin_write(*db.manager);
  // Inline and long values alike: the live value stays, the table's state
  // and the mutation count do not move, and no chain is staged for the long
  // value.
  for (const std::size_t length : {std::size_t{3}, std::size_t{5000}}) {
    ASSERT_TRUE(w.table_len(bytes_of("t")));
    const NamedTableState before = *w.table_state(bytes_of("t"));
    const std::uint64_t changes = w.change_count();
    const std::size_t allocated = w.allocator().allocated().size();
    auto r = w.insert_new(bytes_of("t"), bytes_of(int_key(250)), bytes_of(std::string(length, 'x')));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    const NamedTableState& after = *w.table_state(bytes_of("t"));
    EXPECT_EQ(after.root, before.root);
    EXPECT_EQ(after.entry_count, before.entry_count);
    EXPECT_EQ(after.rightmost_path.present, before.rightmost_path.present);
    EXPECT_EQ(w.change_count(), changes);
    EXPECT_EQ(w.allocator().allocated().size(), allocated) << "a chain page";
    EXPECT_EQ(text_of(**w.get(bytes_of("t"), bytes_of(int_key(250)))), "v");
  }
  EXPECT_EQ(w.state(), WriteTxnState::Active);
  test::commit(std::move(w));
  test::check_page_accounting(*db.manager);
}

TEST(InsertNew, LimitsAndInlineBoundary) {
  auto db = test::create_db();
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  EXPECT_TRUE(*w.insert_new(bytes_of("t"), bytes_of(std::string(2048, 'k')), bytes_of("v")));
  auto big = w.insert_new(bytes_of("t"), bytes_of(std::string(2049, 'k')), bytes_of("v"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "key too large: 2049 bytes (max 2048)");
  EXPECT_EQ(w.state(), WriteTxnState::Active);
  EXPECT_TRUE(*w.insert_new(bytes_of("t"), bytes_of("after"), bytes_of("v")));

  for (const std::size_t length : {std::size_t{1920}, std::size_t{1921}}) {
    const std::size_t before = w.allocator().allocated().size();
    const std::string key = "v" + std::to_string(length);
    ASSERT_TRUE(*w.insert_new(bytes_of("t"), bytes_of(key), bytes_of(std::string(length, 'x'))));
    EXPECT_EQ(overflow_pages_since(w, before), length > 1920 ? 1u : 0u) << length;
    EXPECT_EQ(w.get(bytes_of("t"), bytes_of(key))->value(), std::vector<std::uint8_t>(length, 'x'));
  }
  test::commit(std::move(w));
  ReadTxn r = db.manager->begin_read();
  EXPECT_EQ(r.get(bytes_of("t"), bytes_of("v1921"))->value(), std::vector<std::uint8_t>(1921, 'x'));
}

TEST(InsertNew, CancellationDuringTheStoreStopsTheTransaction) {
  auto hooked = std::make_unique<test::HookedIo>();
  test::HookedIo* io = hooked.get();
  const auto& k = test::test_keys();
  auto made = TxnManager::create(std::move(hooked), k.data_key, k.mac_key, 7, 1, k.check_value, 1, SyncMode::Normal);
  ASSERT_TRUE(made);
  TxnManager& m = **made;
  {
    auto w = test::begin_write(m);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (std::uint32_t i = 0; i < 2000; i += 2)
      ASSERT_TRUE(w.insert_new(bytes_of("t"), bytes_of(int_key(i)), bytes_of("v")));
    test::commit(std::move(w));
  }
  auto w = test::begin_write(m);
  auto token = std::make_shared<buffer::CancelToken>();
  w.set_cancel_token(token);
  // The token trips while the descent reads the leaf: the entry is stored,
  // then the answer is Interrupted and the transaction refuses the rest.
  io->on_read_page = [&] { token->cancel(); };
  auto r = w.insert_new(bytes_of("t"), bytes_of(int_key(1001)), bytes_of("new"));
  io->on_read_page = nullptr;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Interrupted>());
  EXPECT_EQ(w.state(), WriteTxnState::Interrupted);
  EXPECT_EQ(w.table_state(bytes_of("t"))->entry_count, 1001u);
  token->reset();
  EXPECT_TRUE(
      w.insert_new(bytes_of("t"), bytes_of(int_key(1003)), bytes_of("v")).error().is<StorageError::Interrupted>());
}

// Leaves used by 200k ascending, descending and random keys with values of
// one size, against the fewest leaves that could hold them.
TEST(InsertNew, LeafFillByKeyOrder) {
  const std::uint32_t n = static_cast<std::uint32_t>(test::rounds(200000));
  const std::string value(40, 'v');
  const std::size_t cell = 7 + int_key(0).size() + value.size() + 2;
  const std::size_t minimal = (n + page::kEmptyFreeBytes / cell - 1) / (page::kEmptyFreeBytes / cell);
  const std::uint64_t seed = test::storage_seed("InsertNew.LeafFillByKeyOrder");
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> random_order(n);
  for (std::uint32_t i = 0; i < n; ++i) random_order[i] = i;
  std::shuffle(random_order.begin(), random_order.end(), rng);

  struct Case {
    const char* name;
    std::function<std::uint32_t(std::uint32_t)> key;
    double low;
    double high;
  };
  const std::vector<Case> cases = {
      {"ascending", [](std::uint32_t i) { return i; }, 1.0, 1.01},
      {"descending", [n](std::uint32_t i) { return n - 1 - i; }, 1.8, 2.1},
      {"random", [&](std::uint32_t i) { return random_order[i]; }, 1.2, 1.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = test::create_db();
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (std::uint32_t i = 0; i < n; ++i) {
      auto r = w.insert_new(bytes_of("t"), bytes_of(int_key(c.key(i))), bytes_of(value));
      ASSERT_TRUE(r && *r) << i;
    }
    const NamedTableState& state = *w.table_state(bytes_of("t"));
    const auto entries = test::check_tree(w.pages(), state.root);
    ASSERT_EQ(entries.size(), n);
    EXPECT_EQ(state.entry_count, n);
    const double ratio = static_cast<double>(test::leaf_ids(w.pages(), state.root).size()) / minimal;
    std::printf("%s: %.3f of the minimal leaf count\n", c.name, ratio);
    EXPECT_GE(ratio, c.low);
    EXPECT_LE(ratio, c.high);
    test::commit(std::move(w));
    test::check_page_accounting(*db.manager);
    auto report = integrity::check(*db.manager, nullptr, std::nullopt);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok());
    EXPECT_EQ(test::dump_table(*db.manager, "t").size(), n);
  }
}

}  // namespace
}  // namespace roz::txn
