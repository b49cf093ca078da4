// The read-only walks of the write transaction: the entries they hand
// over, where for_each_from and for_each_before start and stop, and their
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using Entries = std::vector<std::pair<std::string, std::string>>;


// Either walk over the whole table, collecting what it hands over.
using Walk = std::function<std::expected<Entries, StorageError>(WriteTxn&, const std::string&)>;

const std::vector<std::pair<const char*, Walk>>& walks() {
  static const std::vector<std::pair<const char*, Walk>> all = {
      {"for_each_entry",
       [](WriteTxn& w, const std::string& table) -> std::expected<Entries, StorageError> {
         Entries seen;
         auto r = w.for_each_entry(bytes_of(table), [&](Bytes k, Bytes v) -> std::expected<void, StorageError> {
           seen.emplace_back(test::text_of(k), test::text_of(v));
           return {};
         });
         if (!r) return std::unexpected(r.error());
         return seen;
       }},
      {"for_each_from",
       [](WriteTxn& w, const std::string& table) -> std::expected<Entries, StorageError> {
         Entries seen;
         auto r = w.for_each_from(bytes_of(table), {}, [&](Bytes k, Bytes v) -> std::expected<bool, StorageError> {
           seen.emplace_back(test::text_of(k), test::text_of(v));
           return true;
         });
         if (!r) return std::unexpected(r.error());
         return seen;
       }},
      // Backwards from the last entry, put back in key order.
      {"for_each_before",
       [](WriteTxn& w, const std::string& table) -> std::expected<Entries, StorageError> {
         Entries seen;
         auto r = w.for_each_before(bytes_of(table), std::nullopt,
                                    [&](Bytes k, Bytes v) -> std::expected<bool, StorageError> {
                                      seen.emplace_back(test::text_of(k), test::text_of(v));
                                      return true;
                                    });
         if (!r) return std::unexpected(r.error());
         std::reverse(seen.begin(), seen.end());
         return seen;
       }},
  };
  return all;
}

TEST(RowScans, BothWalksSeeTheTransactionsOwnStateInKeyOrder) {
  auto db = test::create_db();
  std::map<std::string, std::string> model;
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    ASSERT_TRUE(w.create_table(bytes_of("empty")));
    for (int i = 0; i < 400; ++i) {
      const std::string key = test::numbered_key("k", i);
      // A few values long enough for an overflow chain, one of them longer
      // than the pages a walk holds, so its leaf must be kept while it is read.
      const std::string value = i == 292   ? std::string(200000, 'z')
                                : i % 97 == 0 ? std::string(5000 + i, 'a' + i % 26)
                                              : "v" + std::to_string(i);
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(value)));
      model[key] = value;
    }
    test::commit(std::move(w));
  }
  auto w = test::begin_write(*db.manager);
  for (int i = 0; i < 400; i += 3) {
    const std::string key = test::numbered_key("k", i);
    ASSERT_TRUE(w.erase(bytes_of("t"), bytes_of(key)));
    model.erase(key);
  }
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k-new"), bytes_of(std::string(3000, 'n'))));
  model["k-new"] = std::string(3000, 'n');
  const Entries expected(model.begin(), model.end());
  const std::uint64_t changes = w.change_count();
  for (const auto& [name, walk] : walks()) {
    auto seen = walk(w, "t");
    ASSERT_TRUE(seen.has_value()) << name << ": " << seen.error().message();
    EXPECT_EQ(*seen, expected) << name;
    auto none = walk(w, "empty");
    ASSERT_TRUE(none.has_value()) << name;
    EXPECT_TRUE(none->empty()) << name;
  }
  EXPECT_EQ(w.change_count(), changes);
  EXPECT_EQ(w.state(), WriteTxnState::Active);
}

// Table t with the keys k0000 to k0999, committed.
void store_thousand_keys(test::OpenDb& db) {
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of("v")));
  }
  test::commit(std::move(w));
}

TEST(RowScans, ForEachFromStartsAtTheKeyAndStopsWhenTold) {
  auto db = test::create_db();
  ASSERT_NO_FATAL_FAILURE(store_thousand_keys(db));
  auto w = test::begin_write(*db.manager);
  std::vector<std::string> seen;
  const std::uint64_t reads_before = db.manager->read_counter();
  // A start key between two stored keys starts at the next one.
  const std::string start = test::numbered_key("k", 100) + "!";
  ASSERT_TRUE(w.for_each_from(bytes_of("t"), bytes_of(start), [&](Bytes k, Bytes) -> std::expected<bool, StorageError> {
    seen.push_back(test::text_of(k));
    return seen.size() < 20;
  }));
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_EQ(seen.front(), test::numbered_key("k", 101));
  EXPECT_EQ(seen.back(), test::numbered_key("k", 120));
  EXPECT_EQ(db.manager->read_counter() - reads_before, 20u);
}

// Backwards from the last key below a start key, over the transaction's own
// erasures (whole leaves of them) and inserts.
TEST(RowScans, ForEachBeforeStartsBelowTheKeyAndStopsWhenTold) {
  auto db = test::create_db();
  ASSERT_NO_FATAL_FAILURE(store_thousand_keys(db));
  auto w = test::begin_write(*db.manager);
  for (int i = 200; i < 700; ++i) ASSERT_TRUE(w.erase(bytes_of("t"), bytes_of(test::numbered_key("k", i))));
  ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", 450)), bytes_of("new")));
  auto first_keys = [&](std::optional<std::string> before, std::size_t n) {
    std::vector<std::string> seen;
    std::optional<Bytes> start;
    if (before) start = bytes_of(*before);
    auto r = w.for_each_before(bytes_of("t"), start, [&](Bytes k, Bytes) -> std::expected<bool, StorageError> {
      seen.push_back(test::text_of(k));
      return seen.size() < n;
    });
    EXPECT_TRUE(r.has_value());
    return seen;
  };
  using Keys = std::vector<std::string>;
  const auto key = [](int i) { return test::numbered_key("k", i); };
  // Between two stored keys, on a stored key, across the erased run, from
  // the end, and below the first key.
  EXPECT_EQ(first_keys(key(100) + "!", 3), (Keys{key(100), key(99), key(98)}));
  EXPECT_EQ(first_keys(key(100), 2), (Keys{key(99), key(98)}));
  EXPECT_EQ(first_keys(key(750), 53), [&] {
    Keys want;
    for (int i = 749; i >= 700; --i) want.push_back(key(i));
    want.push_back(key(450));
    want.push_back(key(199));
    want.push_back(key(198));
    return want;
  }());
  EXPECT_EQ(first_keys(std::nullopt, 2), (Keys{key(999), key(998)}));
  EXPECT_TRUE(first_keys(key(0), 5).empty());
  EXPECT_EQ(first_keys(key(1), 5), (Keys{key(0)}));
  const std::uint64_t reads_before = db.manager->read_counter();
  EXPECT_EQ(first_keys(key(900), 20).size(), 20u);
  EXPECT_EQ(db.manager->read_counter() - reads_before, 20u);
}

TEST(RowScans, RefusalsAndVisitorErrors) {
  auto db = test::create_db();
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of("v")));
    test::commit(std::move(w));
  }
  auto w = test::begin_write(*db.manager);
  for (const auto& [name, walk] : walks()) {
    auto missing = walk(w, "nosuch");
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_TRUE(missing.error().is<StorageError::TableNotFound>()) << name << ": " << missing.error().message();
  }
  // A visitor's error ends the walk and leaves the transaction usable.
  int visits = 0;
  auto failed = w.for_each_entry(bytes_of("t"), [&](Bytes, Bytes) -> std::expected<void, StorageError> {
    if (++visits == 3) return std::unexpected(StorageError::DatabaseCorrupted{});
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StorageError::DatabaseCorrupted>());
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(w.state(), WriteTxnState::Active);
  // A set token refuses both before any visit.
  auto token = std::make_shared<buffer::CancelToken>();
  w.set_cancel_token(token);
  token->cancel();
  for (const auto& [name, walk] : walks()) {
    auto cancelled = walk(w, "t");
    ASSERT_FALSE(cancelled.has_value()) << name;
    EXPECT_TRUE(cancelled.error().is<StorageError::Interrupted>()) << name;
  }
  EXPECT_EQ(w.state(), WriteTxnState::Active);
  token->reset();
  // A stopped transaction refuses with the failure it stopped with.
  w.mark_failed(WriteTxnState::Failed);
  for (const auto& [name, walk] : walks()) {
    auto stopped = walk(w, "t");
    ASSERT_FALSE(stopped.has_value()) << name;
    EXPECT_TRUE(stopped.error().is<StorageError::TransactionFailed>()) << name;
  }
}

}  // namespace
}  // namespace roz::txn
