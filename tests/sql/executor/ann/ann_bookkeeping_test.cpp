// The ANN bookkeeping a commit keeps in the registry: pending marks around
// the commit, DML generations and evicted caches after changes, the append
// history and its floor, failed-commit marks.
#include "sql/executor/ann/ann_bookkeeping.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "buffer/cancel_token.h"
#include "sql/executor/ann/ann_cache_entry.h"
#include "support/catalog_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

class AnnBookkeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::memory_database();
    test::write_catalog(*db_, [](txn::WriteTxn& w) { ASSERT_TRUE(w.create_table(txn::name_bytes("t")).has_value()); });
    txn::ReadTxn r = db_->begin_read();
    auto loaded = load_catalog(*db_, r);
    ASSERT_TRUE(loaded.has_value());
    schema_ = std::make_unique<SchemaCache>(std::move(*loaded));
  }

  // A commit that writes one key of "t" (so that it advances the commit
  // generation) with the trackers the test set.
  std::expected<std::uint64_t, io::StorageError> commit_change(bool cancel = false) {
    auto w = db_->begin_write();
    EXPECT_TRUE(w.has_value());
    const std::string key = std::to_string(++key_);
    EXPECT_TRUE(w->insert(txn::name_bytes("t"), txn::name_bytes(key), txn::name_bytes("v")).has_value());
    if (cancel) {
      auto token = std::make_shared<buffer::CancelToken>();
      token->cancel();
      w->set_cancel_token(token);
    }
    last_txn_id_ = w->txn_id();
    return commit_with_ann_bookkeeping(std::move(*w), *schema_);
  }

  void cache_index(std::uint64_t built_at, std::int64_t max_key) {
    auto entry = std::make_shared<AnnCacheEntry>();
    entry->build_generation = built_at;
    entry->max_covered_key = max_key;
    db_->shared_state().lock().put(ann_cache_key("t", 1, AnnMetric::L2), std::shared_ptr<const AnnCacheEntry>(entry));
  }
  bool index_cached() {
    return db_->shared_state().lock().find<const AnnCacheEntry>(ann_cache_key("t", 1, AnnMetric::L2)) != nullptr;
  }
  template <class T>
  std::shared_ptr<const T> entry(const std::string& key) {
    return db_->shared_state().lock().find<const T>(key);
  }

  std::shared_ptr<core::Database> db_;
  std::unique_ptr<SchemaCache> schema_;
  int key_ = 0;
  std::uint64_t last_txn_id_ = 0;
};

TEST_F(AnnBookkeeping, AChangeRaisesTheDmlGenerationAndEvictsCaches) {
  cache_index(0, 100);
  auto untouched = commit_change();
  ASSERT_TRUE(untouched.has_value());
  EXPECT_TRUE(index_cached()) << "a commit without tracked tables leaves the registry alone";
  EXPECT_FALSE(entry<AnnDmlGeneration>(ann_dml_gen_key("t")));

  schema_->mark_table_dirty("t");
  auto g = commit_change();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(index_cached());
  ASSERT_TRUE(entry<AnnDmlGeneration>(ann_dml_gen_key("t")));
  EXPECT_EQ(entry<AnnDmlGeneration>(ann_dml_gen_key("t"))->generation, *g);
  EXPECT_FALSE(entry<AnnPendingList>(ann_pending_key("t")));
  EXPECT_TRUE(schema_->dirty_tables().empty());
}

TEST_F(AnnBookkeeping, AppendsAboveTheCoveredKeysKeepTheCache) {
  auto base = commit_change();
  ASSERT_TRUE(base.has_value());
  cache_index(*base, 10);
  schema_->record_append("t", 11);
  auto g = commit_change();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(index_cached());
  auto history = entry<AnnAppendHistory>(ann_append_history_key("t"));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 1u);
  EXPECT_EQ(history->entries[0].generation, *g);
  EXPECT_EQ(history->entries[0].min_key, 11);
  {
    auto locked = db_->shared_state().lock();
    EXPECT_TRUE(ann_index_usable(locked, "t", *base, 10));
    EXPECT_FALSE(ann_index_usable(locked, "t", *base, 11)) << "key 11 was appended after the build";
  }

  schema_->record_append("t", 5);
  auto later = commit_change();
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(index_cached());
  EXPECT_EQ(entry<AnnDmlGeneration>(ann_dml_gen_key("t"))->generation, *later);
}

TEST_F(AnnBookkeeping, HistoryFoldsPastItsBound) {
  std::uint64_t first = 0;
  for (std::size_t i = 0; i <= AnnAppendHistory::kMaxEntries; ++i) {
    schema_->record_append("t", static_cast<std::int64_t>(1000 - i));
    auto g = commit_change();
    ASSERT_TRUE(g.has_value());
    if (i == 0) first = *g;
  }
  auto history = entry<AnnAppendHistory>(ann_append_history_key("t"));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->entries.size(), AnnAppendHistory::kMaxEntries);
  EXPECT_TRUE(history->has_floor);
  EXPECT_EQ(history->floor_max_generation, first);
  EXPECT_EQ(history->floor_min_key, 1000);
  EXPECT_TRUE(ann_history_conflicts(*history, first - 1, 2000));
  EXPECT_FALSE(ann_history_conflicts(*history, first - 1, 999 - static_cast<std::int64_t>(history->entries.size())));
}

// A cached index is judged by each append as it comes: appends above its
// keys keep it however many follow (long past the history's bound), and
// the first that reaches into its keys evicts it.
TEST_F(AnnBookkeeping, ACachedIndexOutlivesAppendsAboveItsKeys) {
  auto base = commit_change();
  ASSERT_TRUE(base.has_value());
  cache_index(*base, 10);
  for (std::size_t i = 0; i < 2 * AnnAppendHistory::kMaxEntries; ++i) {
    schema_->record_append("t", static_cast<std::int64_t>(11 + i));
    ASSERT_TRUE(commit_change().has_value());
  }
  EXPECT_TRUE(index_cached());
  EXPECT_TRUE(ann_cached_index_serves(db_->shared_state().lock(), "t", *base));
  schema_->record_append("t", 10);
  ASSERT_TRUE(commit_change().has_value());
  EXPECT_FALSE(index_cached());
}

// A build in flight keeps the entries after its snapshot from folding, so
// however long it takes it is judged on exactly the appends since: keys
// above what it covers pass, one it covers does not. Once it ends the
// history folds back to its bound.
TEST_F(AnnBookkeeping, ABuildInFlightIsJudgedOnEveryAppendSinceItsSnapshot) {
  auto base = commit_change();
  ASSERT_TRUE(base.has_value());
  {
    const AnnBuildPin pin(db_->shared_state(), "t", *base);
    for (std::size_t i = 0; i < AnnAppendHistory::kMaxEntries + 20; ++i) {
      schema_->record_append("t", static_cast<std::int64_t>(100 + i));
      ASSERT_TRUE(commit_change().has_value());
    }
    auto history = entry<AnnAppendHistory>(ann_append_history_key("t"));
    ASSERT_TRUE(history);
    EXPECT_EQ(history->entries.size(), AnnAppendHistory::kMaxEntries + 20);
    auto locked = db_->shared_state().lock();
    EXPECT_TRUE(ann_index_usable(locked, "t", *base, 99));
    EXPECT_FALSE(ann_index_usable(locked, "t", *base, 100 + AnnAppendHistory::kMaxEntries + 19));
  }
  schema_->record_append("t", 5000);
  ASSERT_TRUE(commit_change().has_value());
  EXPECT_EQ(entry<AnnAppendHistory>(ann_append_history_key("t"))->entries.size(), AnnAppendHistory::kMaxEntries);
}

TEST_F(AnnBookkeeping, AFailedCommitMarksTheTableUntilALaterChange) {
  cache_index(0, 100);
  schema_->mark_table_dirty("t");
  auto failed = commit_change(true);
  ASSERT_FALSE(failed.has_value());
  const std::uint64_t failed_id = last_txn_id_;
  EXPECT_FALSE(index_cached());
  ASSERT_TRUE(entry<AnnFailedCommitMark>(ann_failed_commit_key("t")));
  EXPECT_EQ(entry<AnnFailedCommitMark>(ann_failed_commit_key("t"))->txn_id, failed_id);
  EXPECT_FALSE(entry<AnnPendingList>(ann_pending_key("t")));
  EXPECT_FALSE(ann_index_usable(db_->shared_state().lock(), "t", 1000, 100));

  // An append after the failure counts as a change.
  schema_->record_append("t", 500);
  auto g = commit_change();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(entry<AnnFailedCommitMark>(ann_failed_commit_key("t")));
  EXPECT_EQ(entry<AnnDmlGeneration>(ann_dml_gen_key("t"))->generation, *g);
}

TEST(AnnRegistryOps, PendingListsAndKeys) {
  core::SharedStateRegistry registry;
  auto locked = registry.lock();
  mark_ann_pending(locked, "Docs", 7);
  mark_ann_pending(locked, "docs", 7);
  mark_ann_pending(locked, "docs", 9);
  auto pending = locked.find<const AnnPendingList>("ann_pending:docs");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->txn_ids, (std::vector<std::uint64_t>{7, 9}));
  clear_ann_pending(locked, "docs", 7);
  EXPECT_EQ(locked.find<const AnnPendingList>("ann_pending:docs")->txn_ids, (std::vector<std::uint64_t>{9}));
  clear_ann_pending(locked, "docs", 9);
  EXPECT_FALSE(locked.find<const AnnPendingList>("ann_pending:docs"));
  // An entry of another type under a key counts as absent and is replaced.
  locked.put("ann_failed_commit:docs", std::make_shared<const int>(3));
  EXPECT_FALSE(clear_ann_failed_commit_if_older(locked, "docs", 100));
  record_ann_failed_commit(locked, 5, "docs");
  EXPECT_EQ(locked.find<const AnnFailedCommitMark>("ann_failed_commit:docs")->txn_id, 5u);
  EXPECT_FALSE(clear_ann_failed_commit_if_older(locked, "docs", 5));
  EXPECT_TRUE(clear_ann_failed_commit_if_older(locked, "docs", 6));
  EXPECT_EQ(ann_cache_key("Docs", 2, AnnMetric::Cosine), "ann:docs:2:cosine");
}

}  // namespace
}  // namespace roz::sql
