#include "txn/change_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "support/page_fixtures.h"
#include "support/seed.h"
#include "support/txn_fixture.h"
#include "txn/manager.h"
#include "txn/write_txn.h"

namespace roz::txn {
namespace {

using test::bytes_of;
using Table = std::map<std::string, std::string>;

std::set<std::string> keys_of(const std::vector<ChangedKey>& keys) {
  std::set<std::string> out;
  for (const ChangedKey& k : keys) out.emplace(k.begin(), k.end());
  return out;
}

// The keys whose value differs between the two states, or that only one holds.
std::set<std::string> differing(const Table& before, const Table& after) {
  std::set<std::string> out;
  for (const auto& [k, v] : before) {
    const auto it = after.find(k);
    if (it == after.end() || it->second != v) out.insert(k);
  }
  for (const auto& [k, v] : after) {
    if (!before.contains(k)) out.insert(k);
  }
  return out;
}

// Tables t and u, empty, in one commit.
void create_tables(TxnManager& m) {
  auto w = test::begin_write(m);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  ASSERT_TRUE(w.create_table(bytes_of("u")));
  test::commit(std::move(w));
}

// Random writes of a watched table (inserts of small and overflowing
// values, overwrites, erases, savepoints rolled back, transactions
// dropped, commits that leave it alone), with a tiny page cache so that
// the old pages are read back from the file: every commit's record holds
// every key whose value it changed, and the records of a run of commits
// together hold every key that differs across the run.
TEST(ChangeLog, EveryCommitNamesEveryKeyItChangedInAWatchedTable) {
  const std::uint64_t seed = test::storage_seed("ChangeLog.EveryCommitNamesEveryKeyItChangedInAWatchedTable");
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto db = test::create_db(SyncMode::Normal, 4);
  TxnManager& m = *db.manager;
  create_tables(m);
  m.watch_changes("t");
  Table model;
  const std::uint64_t start = m.generation();
  int told = 0;
  for (int round = 0; round < test::rounds(300); ++round) {
    const Table before = model;
    const std::uint64_t generation = m.generation();
    auto w = test::begin_write(m);
    Table staged = model;
    const bool elsewhere = rng() % 8 == 0;
    const int ops = 1 + static_cast<int>(rng() % 40);
    std::optional<WriteTxnSavepoint> savepoint;
    Table at_savepoint;
    for (int i = 0; i < ops; ++i) {
      if (!savepoint && rng() % 10 == 0) {
        auto s = w.savepoint();
        ASSERT_TRUE(s);
        savepoint = std::move(*s);
        at_savepoint = staged;
      }
      const std::string key = test::numbered_key("k", static_cast<std::uint32_t>(rng() % 600));
      if (elsewhere) {
        ASSERT_TRUE(w.insert(bytes_of("u"), bytes_of(key), bytes_of("x")));
      } else if (rng() % 4 == 0) {
        ASSERT_TRUE(w.erase(bytes_of("t"), bytes_of(key)));
        staged.erase(key);
      } else {
        const std::string value(rng() % 12 == 0 ? 2500 + rng() % 5000 : 1 + rng() % 200,
                                static_cast<char>('a' + rng() % 26));
        ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(value)));
        staged[key] = value;
      }
    }
    if (savepoint && rng() % 2 == 0) {
      ASSERT_TRUE(w.rollback_to(std::move(*savepoint)));
      staged = at_savepoint;
    }
    if (rng() % 10 == 0) continue;  // dropped: nothing changes
    test::commit(std::move(w));
    model = staged;
    const auto changed = m.changed_keys("t", generation, m.generation());
    ASSERT_TRUE(changed) << "round " << round;
    const std::set<std::string> named = keys_of(*changed);
    for (const std::string& k : differing(before, model)) {
      ASSERT_TRUE(named.contains(k)) << "round " << round << " key " << k;
    }
    if (elsewhere) {
      EXPECT_TRUE(named.empty()) << "round " << round;
    }
    told += named.empty() ? 0 : 1;
  }
  EXPECT_GT(told, 0);
  ASSERT_EQ(test::dump_table(m, "t"), model);
  const auto all = m.changed_keys("t", start, m.generation());
  ASSERT_TRUE(all);
  const std::set<std::string> named = keys_of(*all);
  for (const std::string& k : differing({}, model)) EXPECT_TRUE(named.contains(k)) << k;
}

// Changes of a table as a whole: named key by key where the old and new
// pages still tell them (a table dropped and made again: every key of
// both), else unknown, never a smaller change.
TEST(ChangeLog, ChangesOfAWholeTableAreNamedOrUnknown) {
  struct Case {
    const char* name;
    std::function<void(WriteTxn&)> write;
    bool unknown;
    bool table_remains = true;
  };
  const std::vector<Case> cases = {
      {"dropped and made again", [](WriteTxn& w) {
         ASSERT_TRUE(w.drop_table(bytes_of("t")));
         ASSERT_TRUE(w.create_table(bytes_of("t")));
         ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("c"), bytes_of("3")));
       }, false},
      {"cleared", [](WriteTxn& w) { ASSERT_TRUE(w.clear_table(bytes_of("t"))); }, false},
      {"renamed away", [](WriteTxn& w) { ASSERT_TRUE(w.rename_table(bytes_of("t"), bytes_of("v"))); }, true, false},
      {"a table renamed to its name", [](WriteTxn& w) {
         ASSERT_TRUE(w.drop_table(bytes_of("t")));
         ASSERT_TRUE(w.rename_table(bytes_of("u"), bytes_of("t")));
       }, true},
      {"more keys than a record lists", [](WriteTxn& w) {
         for (std::uint32_t i = 0; i < ChangeLog::kMaxKeys + 1; ++i) {
           ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("n", i)), bytes_of("v")));
         }
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = test::create_db(SyncMode::Normal, 16);
    TxnManager& m = *db.manager;
    create_tables(m);
    {
      auto w = test::begin_write(m);
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("a"), bytes_of("1")));
      test::commit(std::move(w));
    }
    m.watch_changes("t");
    const std::uint64_t watched = m.generation();
    auto w = test::begin_write(m);
    c.write(w);
    test::commit(std::move(w));
    const auto changed = m.changed_keys("t", watched, m.generation());
    if (c.unknown) {
      EXPECT_FALSE(changed);
    } else {
      ASSERT_TRUE(changed);
      EXPECT_TRUE(keys_of(*changed).contains("a"));
      const Table now = test::dump_table(m, "t");
      for (const auto& [k, v] : now) EXPECT_TRUE(keys_of(*changed).contains(k)) << k;
    }
    if (!c.table_remains) continue;
    // Commits after it are told again.
    auto next = test::begin_write(m);
    ASSERT_TRUE(next.insert(bytes_of("t"), bytes_of("b"), bytes_of("2")));
    test::commit(std::move(next));
    const auto told = m.changed_keys("t", m.generation() - 1, m.generation());
    ASSERT_TRUE(told);
    EXPECT_TRUE(keys_of(*told).contains("b"));
  }
}

// Before the watch, and past the records it keeps, nothing is known; a
// table no commit changed has an empty record.
TEST(ChangeLog, KnowsOnlyTheCommitsItWatchedAndKept) {
  auto db = test::create_db(SyncMode::Off, 16);
  TxnManager& m = *db.manager;
  create_tables(m);
  const std::uint64_t unwatched = m.generation();
  EXPECT_FALSE(m.changed_keys("t", unwatched, unwatched));
  m.watch_changes("t");
  const std::uint64_t watched = m.generation();
  {
    auto w = test::begin_write(m);
    ASSERT_TRUE(w.insert(bytes_of("u"), bytes_of("a"), bytes_of("1")));
    test::commit(std::move(w));
  }
  auto none = m.changed_keys("t", watched, m.generation());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(m.changed_keys("t", unwatched - 1, m.generation()));
  for (std::size_t i = 0; i < ChangeLog::kMaxRecords + 1; ++i) {
    auto w = test::begin_write(m);
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", static_cast<std::uint32_t>(i))), bytes_of("v")));
    test::commit(std::move(w));
  }
  EXPECT_FALSE(m.changed_keys("t", watched, m.generation()));
  auto recent = m.changed_keys("t", m.generation() - 1, m.generation());
  ASSERT_TRUE(recent);
  EXPECT_TRUE(keys_of(*recent).contains(test::numbered_key("k", ChangeLog::kMaxRecords)));
}

}  // namespace
}  // namespace roz::txn
