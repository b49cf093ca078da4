#include "txn/write_txn.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/seed.h"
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

namespace roz::txn {
namespace {

using Model = std::map<std::string, std::map<std::string, std::string>>;

std::string random_value(std::mt19937_64& rng) {
  const auto pick = rng() % 100;
  std::size_t len = rng() % 120;
  if (pick < 4) len = 1900 + rng() % 60;     // around the inline limit
  else if (pick < 6) len = 8000 + rng() % 9000;  // one to three overflow pages
  std::string v(len, '\0');
  for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

void expect_tables(TxnManager& m, const Model& model) {
  for (const auto& [name, entries] : model) {
    ASSERT_EQ(test::dump_table(m, name), entries) << "table " << name;
  }
  auto catalog = m.read_catalog();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->size(), model.size());
}

TEST(WriteTxn, RandomTransactionsAgreeWithModel) {
  const std::uint64_t seed = test::storage_seed("WriteTxn.RandomTransactionsAgreeWithModel");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const SyncMode modes[] = {SyncMode::Normal, SyncMode::Full, SyncMode::Off};
  auto db = test::create_db(SyncMode::Normal);
  Model committed;
  for (int round = 0; round < 400 && !::testing::Test::HasFailure(); ++round) {
    auto w = test::begin_write(*db.manager);
    Model work = committed;
    // Mostly small transactions, now and then a bulk one that splits and
    // frees many pages.
    const int ops = rng() % 20 == 0 ? 1500 : 1 + static_cast<int>(rng() % 40);
    for (int op = 0; op < ops && !::testing::Test::HasFailure(); ++op) {
      const std::string table = "t" + std::to_string(rng() % 6);
      const auto t = bytes_of(table);
      const bool exists = work.contains(table);
      const std::string key = rng() % 40 == 0 ? std::string(2048, static_cast<char>('A' + rng() % 3))
                                              : test::numbered_key("k", static_cast<std::uint32_t>(rng() % 2000));
      const auto k = bytes_of(key);
      switch (rng() % 40) {
        case 0: {
          auto r = w.create_table(t);
          ASSERT_EQ(r.has_value(), !exists) << table << (r ? "" : " " + r.error().message());
          if (r) work[table];
          break;
        }
        case 1: {
          auto r = w.drop_table(t);
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          work.erase(table);
          break;
        }
        case 2: {
          const std::string to = "t" + std::to_string(rng() % 6);
          auto r = w.rename_table(t, bytes_of(to));
          ASSERT_EQ(r.has_value(), exists && !work.contains(to)) << table << " -> " << to << (r ? "" : " " + r.error().message());
          if (r) {
            work[to] = std::move(work[table]);
            work.erase(table);
          }
          break;
        }
        case 3: {
          auto r = w.clear_table(t);
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (r) {
            EXPECT_EQ(*r, work[table].size());
            work[table].clear();
          }
          break;
        }
        case 4:
        case 5:
        case 6:
        case 7: {
          auto r = w.erase(t, k);
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (r) EXPECT_EQ(*r, work[table].erase(key) == 1);
          break;
        }
        case 8: {
          const std::string v = random_value(rng);
          auto r = w.insert_if_absent(t, k, bytes_of(v));
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (!r) break;
          auto& entries = work[table];
          if (const auto it = entries.find(key); it != entries.end()) {
            ASSERT_TRUE(*r);
            EXPECT_EQ(text_of(**r), it->second);
          } else {
            EXPECT_FALSE(*r);
            entries[key] = v;
          }
          break;
        }
        case 9: {
          auto r = w.get(t, k);
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (!r) break;
          const auto& entries = work[table];
          const auto it = entries.find(key);
          ASSERT_EQ(r->has_value(), it != entries.end());
          if (*r) EXPECT_EQ(text_of(**r), it->second);
          break;
        }
        case 10: {
          std::vector<std::pair<std::string, std::string>> seen;
          auto r = w.for_each_from(t, k, [&](Bytes key_seen, Bytes value) -> std::expected<bool, StorageError> {
            seen.emplace_back(text_of(key_seen), text_of(value));
            return seen.size() < 15;
          });
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (!r) break;
          std::vector<std::pair<std::string, std::string>> expected;
          const auto& entries = work[table];
          for (auto it = entries.lower_bound(key); it != entries.end() && expected.size() < 15; ++it) {
            expected.emplace_back(*it);
          }
          EXPECT_EQ(seen, expected);
          break;
        }
        default: {
          const std::string v = random_value(rng);
          auto r = w.insert(t, k, bytes_of(v));
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (!r) break;
          auto& entries = work[table];
          EXPECT_EQ(*r, !entries.contains(key));
          entries[key] = v;
          break;
        }
      }
      ASSERT_EQ(w.state(), WriteTxnState::Active);
    }
    if (rng() % 5 == 0) continue;  // dropped: rolled back
    test::commit(std::move(w));
    committed = std::move(work);
    if (round % 10 == 0) {
      expect_tables(*db.manager, committed);
      test::check_page_accounting(*db.manager);
    }
    if (round % 30 == 29) {
      db = test::reopen_db(db.io->current_image(), modes[(round / 30) % 3]);
      ASSERT_TRUE(db.manager);
      expect_tables(*db.manager, committed);
    }
  }
  expect_tables(*db.manager, committed);
  test::check_page_accounting(*db.manager);
}

}  // namespace
}  // namespace roz::txn
