#include "txn/write_txn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include "support/seed.h"
#include "support/page_fixtures.h"
#include "support/txn_fixture.h"
#include "txn/integrity/check.h"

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

TEST(WriteTxn, KeyAndValueLimits) {
  auto db = test::create_db();
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("t")));
  EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of(std::string(2048, 'k')), bytes_of("v")));
  auto big = w.insert(bytes_of("t"), bytes_of(std::string(2049, 'k')), bytes_of("v"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "key too large: 2049 bytes (max 2048)");
  EXPECT_EQ(w.state(), WriteTxnState::Active);

  // Inline up to 1920 bytes; beyond, chains of 8092-byte pages.
  struct Case {
    std::size_t length;
    std::size_t chain_pages;
  };
  for (const Case c : {Case{1920, 0}, Case{1921, 1}, Case{8092, 1}, Case{8093, 2}}) {
    const std::size_t before = w.allocator().allocated().size();
    const std::string key = "v" + std::to_string(c.length);
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(key), bytes_of(std::string(c.length, 'x'))));
    // The leaf may be copied or split; count only overflow pages.
    std::size_t overflow_pages = 0;
    for (std::size_t i = before; i < w.allocator().allocated().size(); ++i) {
      const page::Page* p = w.resident_page(w.allocator().allocated()[i]);
      overflow_pages += p != nullptr && p->page_type_raw() == static_cast<std::uint16_t>(page::PageType::Overflow);
    }
    EXPECT_EQ(overflow_pages, c.chain_pages) << c.length;
    EXPECT_EQ(w.get(bytes_of("t"), bytes_of(key))->value(), std::vector<std::uint8_t>(c.length, 'x'));
  }
  test::commit(std::move(w));
  ReadTxn r = db.manager->begin_read();
  EXPECT_EQ(r.get(bytes_of("t"), bytes_of("v8093"))->value(), std::vector<std::uint8_t>(8093, 'x'));
}

TEST(WriteTxn, FailedMutationPoisonsTheTransaction) {
  auto db = test::create_db();
  {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of("k"), bytes_of(std::string(64, 'v'))));
    test::commit(std::move(w));
  }
  auto w = test::begin_write(*db.manager);
  // A read that fails changes nothing and leaves the transaction usable.
  w.set_read_budget(std::make_shared<ReadBudget>(1000, 10));
  EXPECT_TRUE(w.get(bytes_of("t"), bytes_of("k")).error().is<StorageError::ReadBudgetExceeded>());
  EXPECT_EQ(w.state(), WriteTxnState::Active);
  auto token = std::make_shared<buffer::CancelToken>();
  w.set_cancel_token(token);
  token->cancel();
  EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of("a"), bytes_of("1")).error().is<StorageError::Interrupted>());
  EXPECT_EQ(w.state(), WriteTxnState::Active);
  token->reset();
  // insert_if_absent that finds a value too big for the budget fails
  // after its lookup: recorded.
  EXPECT_TRUE(w.insert_if_absent(bytes_of("t"), bytes_of("k"), bytes_of("x")).error().is<StorageError::ReadBudgetExceeded>());
  EXPECT_EQ(w.state(), WriteTxnState::Failed);
  EXPECT_TRUE(w.insert(bytes_of("t"), bytes_of("b"), bytes_of("1")).error().is<StorageError::TransactionFailed>());
  EXPECT_TRUE(w.table_len(bytes_of("t")).error().is<StorageError::TransactionFailed>());
  auto committed = WriteTxn::commit(std::move(w));
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().is<StorageError::TransactionFailed>());
  // Nothing was written, and the next writer can start.
  EXPECT_TRUE(db.manager->begin_write());
  EXPECT_EQ(test::dump_table(*db.manager, "t").size(), 1u);
}

TEST(WriteTxn, TableOperations) {
  auto db = test::create_db();
  auto w = test::begin_write(*db.manager);
  ASSERT_TRUE(w.create_table(bytes_of("a")));
  for (int i = 0; i < 700; ++i) {
    ASSERT_TRUE(w.insert(bytes_of("a"), bytes_of(test::numbered_key("k", i)), bytes_of(std::string(50, 'v'))));
  }
  EXPECT_TRUE(w.rename_table(bytes_of("a"), bytes_of("a")).error().is<StorageError::TableAlreadyExists>());
  EXPECT_TRUE(w.create_table(bytes_of("a")).error().is<StorageError::TableAlreadyExists>());
  EXPECT_FALSE(w.table_identity(bytes_of("missing"))->has_value());
  test::commit(std::move(w));

  auto w2 = test::begin_write(*db.manager);
  ASSERT_TRUE(w2.rename_table(bytes_of("a"), bytes_of("b")));
  EXPECT_TRUE(w2.ensure_table(bytes_of("a")).error().is<StorageError::TableNotFound>());
  EXPECT_EQ(*w2.table_len(bytes_of("b")), 700u);
  const auto identity = *w2.table_identity(bytes_of("b"));
  ASSERT_TRUE(identity);
  EXPECT_LT(identity->second, w2.first_txn_id());  // untouched by this transaction
  const std::size_t freed_before = w2.allocator().freed().size();
  EXPECT_EQ(*w2.clear_table(bytes_of("b")), 700u);
  EXPECT_EQ(*w2.table_len(bytes_of("b")), 0u);
  EXPECT_GE(w2.allocator().freed().size(), freed_before + 6);  // six leaves and a root
  const auto cleared = *w2.table_identity(bytes_of("b"));
  EXPECT_EQ(cleared->second, w2.txn_id());
  ASSERT_TRUE(w2.insert(bytes_of("b"), bytes_of("x"), bytes_of("1")));
  // Created and dropped in one transaction, then created again.
  ASSERT_TRUE(w2.create_table(bytes_of("c")));
  ASSERT_TRUE(w2.drop_table(bytes_of("c")));
  ASSERT_TRUE(w2.create_table(bytes_of("c")));
  test::commit(std::move(w2));
  EXPECT_EQ(test::dump_table(*db.manager, "b"), (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_TRUE(test::dump_table(*db.manager, "c").empty());
  auto catalog = db.manager->read_catalog();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->size(), 2u);
  test::check_page_accounting(*db.manager);
}

TEST(WriteTxn, NodeIdLivesInTheDefaultTree) {
  auto db = test::create_db();
  for (std::uint8_t last : {1, 2}) {
    auto w = test::begin_write(*db.manager);
    ASSERT_TRUE(w.set_node_id(std::array<std::uint8_t, 8>{0xAB, 0, 0, 0, 0, 0, 0, last}));
    test::commit(std::move(w));
  }
  ReadTxn r = db.manager->begin_read();
  auto v = r.get_default(bytes_of(kNodeIdKey));
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, (std::vector<std::uint8_t>{0xAB, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(r.snapshot().entry_count, 1u);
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

// `key`, or now and then the table's last key or one past it, where appends
// leave the rightmost leaf's path cached.
std::string aimed_key(std::mt19937_64& rng, const Model& work, const std::string& table, const std::string& key) {
  const auto in_model = work.find(table);
  if (in_model == work.end() || in_model->second.empty() || rng() % 3 != 0) return key;
  std::string target = in_model->second.rbegin()->first;
  if (target.size() < 2048 && rng() % 2 == 0) target += "x";
  return target;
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
  test::keep_freed_memory();
  const std::uint64_t seed = test::storage_seed("WriteTxn.RandomTransactionsAgreeWithModel");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const SyncMode modes[] = {SyncMode::Normal, SyncMode::Full, SyncMode::Off};
  auto db = test::create_db(SyncMode::Normal);
  Model committed;
  std::map<std::string, TableHandle> handles;
  for (int round = 0; round < test::rounds(400) && !::testing::Test::HasFailure(); ++round) {
    auto w = test::begin_write(*db.manager);
    Model work = committed;
    std::vector<std::pair<WriteTxnSavepoint, Model>> savepoints;
    // Mostly small transactions, now and then a bulk one that splits and
    // frees many pages.
    const int ops = rng() % 20 == 0 ? 1500 : 1 + static_cast<int>(rng() % 40);
    for (int op = 0; op < ops && !::testing::Test::HasFailure(); ++op) {
      if (rng() % 25 == 0) {
        auto sp = w.savepoint();
        ASSERT_TRUE(sp);
        savepoints.emplace_back(std::move(*sp), work);
      } else if (!savepoints.empty() && rng() % 30 == 0) {
        // Back to a random earlier point; younger savepoints go with it.
        const std::size_t at = rng() % savepoints.size();
        ASSERT_TRUE(w.rollback_to(std::move(savepoints[at].first)));
        work = std::move(savepoints[at].second);
        savepoints.erase(savepoints.begin() + static_cast<std::ptrdiff_t>(at), savepoints.end());
      }
      const std::string table = "t" + std::to_string(rng() % 6);
      const auto t = bytes_of(table);
      const bool exists = work.contains(table);
      const std::string key = rng() % 40 == 0 ? std::string(2048, static_cast<char>('A' + rng() % 3))
                                              : test::numbered_key("k", static_cast<std::uint32_t>(rng() % 700));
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
          if (r) { EXPECT_EQ(*r, work[table].erase(key) == 1); }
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
          if (*r) { EXPECT_EQ(text_of(**r), it->second); }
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
        case 11:
        case 12:
        case 13: {
          // The one-descent read-modify-write: a live value kept, replaced
          // (in place at its own length, or by any other value, overflow
          // values included) or the update abandoned; an absent key stored
          // or left absent.
          const bool store_absent = rng() % 2 == 0;
          const std::string absent = random_value(rng);
          const auto choice = rng() % 4;
          const std::string other = random_value(rng);
          const std::string target = aimed_key(rng, work, table, key);
          std::optional<std::string> seen;
          std::vector<std::uint8_t> buffer;
          const WriteTxn::KeyUpdate update = [&](std::vector<std::uint8_t>& value) {
            seen = text_of(value);
            if (choice == 0) return WriteTxn::KeyStep::Keep;
            if (choice == 1) return WriteTxn::KeyStep::Abort;
            if (choice == 2) {
              for (auto& c : value) c = static_cast<std::uint8_t>('A' + (c + 1) % 26);
            } else {
              value.assign(other.begin(), other.end());
            }
            return WriteTxn::KeyStep::Replace;
          };
          auto r = w.update_key(t, bytes_of(target), store_absent ? std::optional<Bytes>(bytes_of(absent)) : std::nullopt,
                                buffer, update);
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (!r) break;
          auto& entries = work[table];
          const auto it = entries.find(target);
          if (it == entries.end()) {
            EXPECT_FALSE(seen);
            EXPECT_EQ(*r, store_absent ? WriteTxn::KeyOutcome::Inserted : WriteTxn::KeyOutcome::Absent);
            if (store_absent) entries[target] = absent;
            break;
          }
          ASSERT_EQ(seen, it->second);
          const WriteTxn::KeyOutcome outcomes[] = {WriteTxn::KeyOutcome::Kept, WriteTxn::KeyOutcome::Aborted,
                                                   WriteTxn::KeyOutcome::Replaced, WriteTxn::KeyOutcome::Replaced};
          EXPECT_EQ(*r, outcomes[choice]);
          if (choice >= 2) it->second = text_of(buffer);
          break;
        }
        case 14:
        case 15: {
          // A new key stored, a taken one (live value inline or in a chain)
          // left as it is.
          const std::string v = random_value(rng);
          const std::string target = aimed_key(rng, work, table, key);
          auto r = w.insert_new(t, bytes_of(target), bytes_of(v));
          ASSERT_EQ(r.has_value(), exists) << table << (r ? "" : " " + r.error().message());
          if (!r) break;
          auto& entries = work[table];
          EXPECT_EQ(*r, !entries.contains(target));
          entries.try_emplace(target, v);
          break;
        }
        default: {
          const std::string v = random_value(rng);
          // Half the inserts go through a handle, kept across drops,
          // renames, rollbacks and transactions.
          const bool by_handle = rng() % 2 == 0;
          if (by_handle && !handles.contains(table) && exists) {
            auto handle = w.table_handle(t);
            ASSERT_TRUE(handle) << handle.error().message();
            handles.emplace(table, std::move(*handle));
          }
          const auto handle = handles.find(table);
          auto r = by_handle && handle != handles.end() ? w.insert(handle->second, k, bytes_of(v))
                                                        : w.insert(t, k, bytes_of(v));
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
    savepoints.clear();
    if (rng() % 5 == 0) continue;  // dropped: rolled back
    test::commit(std::move(w));
    committed = std::move(work);
    if (round % 10 == 0) {
      expect_tables(*db.manager, committed);
      test::check_page_accounting(*db.manager);
    }
    // Many commits are followed by a reopen, in a sync mode that changes
    // now and then. (Every one would keep the free list empty: a writer
    // right after an open has nothing to reuse, and the file only grows.)
    if (rng() % 4 == 0) {
      db = test::reopen_db(db.io->current_image(), modes[(round / 30) % 3]);
      ASSERT_TRUE(db.manager);
      if (round % 30 == 29) expect_tables(*db.manager, committed);
    }
  }
  expect_tables(*db.manager, committed);
  test::check_page_accounting(*db.manager);
}

// Erasing many keys at once against erasing them one by one, on two
// databases built alike: the same answers and change counts, the same
// entries and entry counts, and sound files (every page accounted for, the
// integrity check clean) over erase sets from one key to the whole table,
// with absent keys, long values on overflow chains, leaves the batch
// empties and leaves this transaction already owns.
TEST(WriteTxn, SortedEraseAgreesWithErasingKeyByKey) {
  test::keep_freed_memory();
  const std::uint64_t seed = test::storage_seed("WriteTxn.SortedEraseAgreesWithErasingKeyByKey");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto t = bytes_of("t");
  for (int round = 0; round < test::rounds(60) && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t rows = 1 + static_cast<std::uint32_t>(rng() % (rng() % 4 == 0 ? 40 : 3000));
    const std::uint32_t long_every = std::array<std::uint32_t, 3>{0, 9, 60}[rng() % 3];
    const auto value_of = [&](std::uint32_t n) {
      const bool long_value = long_every != 0 && n % long_every == 0;
      return std::to_string(n) + std::string(long_value ? 2500 + n % 3000 : n % 90, 'v');
    };
    // Even keys are stored, in random order now and then so that leaves
    // are split in the middle and not only appended; odd keys are absent.
    std::vector<std::uint32_t> order(rows);
    for (std::uint32_t i = 0; i < rows; ++i) order[i] = 2 * i;
    if (rng() % 2 == 0) std::shuffle(order.begin(), order.end(), rng);
    // Keys this transaction writes before the batch, so that some leaves
    // are its own and others are copied first.
    std::vector<std::uint32_t> touched;
    for (int i = rng() % 3 == 0 ? 0 : 1 + static_cast<int>(rng() % 40); i > 0; --i) {
      touched.push_back(2 * static_cast<std::uint32_t>(rng() % rows));
    }
    std::vector<std::uint32_t> doomed;
    const std::uint32_t end = 2 * rows + 4;
    switch (rng() % 5) {
      case 0:
        for (std::uint32_t k = 0; k < end; ++k) doomed.push_back(k);
        break;
      case 1: {
        const std::uint32_t a = static_cast<std::uint32_t>(rng() % end);
        const std::uint32_t b = std::min(end, a + static_cast<std::uint32_t>(rng() % (end + 1)));
        for (std::uint32_t k = a; k < b; ++k) doomed.push_back(k);
        break;
      }
      case 2: {
        const std::uint64_t in = 1 + rng() % 6;
        for (std::uint32_t k = 0; k < end; ++k) {
          if (rng() % in == 0) doomed.push_back(k);
        }
        break;
      }
      case 3:
        for (std::uint32_t k = 0; k < end; k += 4) doomed.push_back(k);
        break;
      default:
        for (int i = 1 + static_cast<int>(rng() % 5); i > 0; --i) doomed.push_back(static_cast<std::uint32_t>(rng() % end));
        std::sort(doomed.begin(), doomed.end());
        doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
        break;
    }
    std::vector<std::string> keys;
    for (const std::uint32_t k : doomed) keys.push_back(test::int_key(k));
    std::vector<Bytes> key_views;
    for (const std::string& k : keys) key_views.push_back(bytes_of(k));

    test::OpenDb dbs[2] = {test::create_db(), test::create_db()};
    std::map<std::string, std::string> after[2];
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side == 0 ? "sorted" : "key by key");
      TxnManager& m = *dbs[side].manager;
      {
        auto w = test::begin_write(m);
        ASSERT_TRUE(w.create_table(t));
        ASSERT_TRUE(w.create_table(bytes_of("u")));
        ASSERT_TRUE(w.insert(bytes_of("u"), bytes_of("k"), bytes_of("kept")));
        for (const std::uint32_t n : order) ASSERT_TRUE(w.insert(t, bytes_of(test::int_key(n)), bytes_of(value_of(n))));
        test::commit(std::move(w));
      }
      auto w = test::begin_write(m);
      for (const std::uint32_t n : touched) {
        ASSERT_TRUE(w.insert(t, bytes_of(test::int_key(n)), bytes_of("again" + value_of(n))));
      }
      const std::uint64_t changes = w.change_count();
      std::uint64_t removed = 0;
      if (side == 0) {
        auto r = w.erase_sorted(t, key_views);
        ASSERT_TRUE(r) << r.error().message();
        removed = *r;
      } else {
        for (const Bytes k : key_views) {
          auto r = w.erase(t, k);
          ASSERT_TRUE(r) << r.error().message();
          removed += *r ? 1 : 0;
        }
      }
      const auto expected_removed = static_cast<std::uint64_t>(std::count_if(
          doomed.begin(), doomed.end(), [&](std::uint32_t k) { return k % 2 == 0 && k < 2 * rows; }));
      EXPECT_EQ(removed, expected_removed);
      EXPECT_EQ(w.change_count() - changes, removed);
      auto len = w.table_len(t);
      ASSERT_TRUE(len);
      EXPECT_EQ(*len, rows - removed);
      // The tree takes writes after the batch: a key back in, a new one.
      ASSERT_TRUE(w.insert(t, bytes_of(test::int_key(0)), bytes_of("zero")));
      ASSERT_TRUE(w.insert(t, bytes_of(test::int_key(end + 1)), bytes_of(value_of(long_every))));
      ASSERT_EQ(w.state(), WriteTxnState::Active);
      test::commit(std::move(w));
      test::check_page_accounting(m);
      auto report = integrity::check(m, nullptr, std::nullopt);
      ASSERT_TRUE(report);
      EXPECT_TRUE(report->ok());
      after[side] = test::dump_table(m, "t");
      EXPECT_EQ(test::dump_table(m, "u").size(), 1u);
    }
    EXPECT_EQ(after[0], after[1]);
    auto reopened = test::reopen_db(dbs[0].io->current_image());
    ASSERT_TRUE(reopened.manager);
    EXPECT_EQ(test::dump_table(*reopened.manager, "t"), after[1]);
  }
}

}  // namespace
}  // namespace roz::txn
