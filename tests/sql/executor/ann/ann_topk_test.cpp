// ANN top-k through a connection: answers against the exact search, the
// shared cache across appends, updates that keep it and other writes, and
// persisted segments
// loaded, refused and dropped.
#include "sql/executor/ann/ann_topk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "sql/connection/connection.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_build_worker.h"
#include "sql/executor/ann/ann_cache.h"
#include "sql/executor/ann/ann_segment_store.h"
#include "sql/executor/executor_fixture.h"
#include "sql/schema/catalog_entries.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"
#include "tavex-ann/segment/ann_segment_header.h"

namespace roz::sql {
namespace {

constexpr std::uint16_t kDim = 8;

using testing::column;
using testing::numbered;

IndexDef ann_index(std::string name, std::uint16_t column, AnnMetric metric, std::vector<std::uint16_t> filters) {
  IndexDef index;
  index.name = std::move(name);
  index.keys.push_back(IndexKeyColumn{column});
  index.kind = IndexKind::ann(metric);
  index.ann_filter_cols = std::move(filters);
  return index;
}

// e (id INTEGER PRIMARY KEY, emb VECTOR(8), tag TEXT COLLATE NOCASE, n
// INTEGER) with ANN indexes of the three metrics on emb, the L2 one
// filtered by tag and n.
TableSchema embeddings(const std::string& name = "e") {
  std::vector<ColumnDef> columns = numbered(
      {column("id", Collation::Binary, ValueKind::Integer), column("emb", Collation::Binary, DataType::vector(kDim)),
       column("tag", Collation::NoCase, ValueKind::Text), column("n", Collation::Binary, ValueKind::Integer)});
  std::vector<IndexDef> indexes = {ann_index(name + "_l2", 1, AnnMetric::L2, {2, 3}),
                                   ann_index(name + "_ip", 1, AnnMetric::Inner, {}),
                                   ann_index(name + "_cos", 1, AnnMetric::Cosine, {2})};
  return TableSchema::create(name, std::move(columns), {0}, std::move(indexes), {}, {}, {}).value();
}

Connection open(const std::shared_ptr<core::Database>& db) {
  auto c = Connection::open(db);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

class AnnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::memory_database();
    test::write_catalog(*db_, [](txn::WriteTxn& w) {
      const TableSchema t = embeddings();
      ASSERT_TRUE(save_table_schema(w, t).has_value());
      ASSERT_TRUE(w.create_table(txn::name_bytes(t.name)).has_value());
    });
    c_.emplace(open(db_));
  }

  std::vector<float> random_vector() {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) x = d(rng_);
    return v;
  }

  // Rows first .. first + count - 1 in one transaction: tags cycle through
  // 'a', 'B', 'c', one vector in 17 is NULL.
  void insert(std::int64_t first, std::int64_t count) {
    ASSERT_TRUE(c_->execute("BEGIN").has_value());
    for (std::int64_t id = first; id < first + count; ++id) {
      static const char* kTags[] = {"a", "B", "c"};
      const auto v = random_vector();
      const Value params[] = {Value::integer(id), id % 17 == 0 ? Value::null() : Value::vector(v),
                              Value::text(kTags[id % 3]), Value::integer(id % 10)};
      auto r = c_->execute_params("INSERT INTO e VALUES ($1, $2, $3, $4)", params);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    ASSERT_TRUE(c_->execute("COMMIT").has_value());
  }

  std::string ids(std::string_view sql, std::span<const Value> params = {}) {
    auto r = c_->query(sql, params);
    if (!r) return "ERROR " + r.error().message();
    std::string out;
    for (const Row& row : r->rows) out += (out.empty() ? "" : " ") + std::to_string(row[0].as_integer());
    return out;
  }

  // The same query inside an explicit transaction, where no ANN index is
  // used: the exact answer, NULL vectors last as in the index's.
  std::string exact_ids(std::string_view sql, std::span<const Value> params = {}) {
    EXPECT_TRUE(c_->execute("BEGIN").has_value());
    std::string out = ids(sql, params);
    EXPECT_TRUE(c_->execute("ROLLBACK").has_value());
    return out;
  }

  // The search ranks by single-precision distances, the exact query by
  // double ones: rows whose distances agree to rounding may come in either
  // order, or either of them last. Elsewhere the ids must be the same.
  ::testing::AssertionResult matches_exact(std::string_view sql, std::span<const Value> params) {
    const std::string got = ids(sql, params);
    const std::string want = exact_ids(sql, params);
    if (got == want) return ::testing::AssertionSuccess();
    const auto split = [](const std::string& list) {
      std::vector<std::string> out;
      std::istringstream in(list);
      for (std::string id; in >> id;) out.push_back(id);
      return out;
    };
    const std::vector<std::string> a = split(got);
    const std::vector<std::string> b = split(want);
    const auto failure = [&] { return ::testing::AssertionFailure() << sql << "\n  search: " << got << "\n  exact:  " << want; };
    if (a.size() != b.size() || got.starts_with("ERROR") || want.starts_with("ERROR")) return failure();
    const std::size_t from = sql.find(" FROM ") + 6;
    const std::string table(sql.substr(from, sql.find(' ', from) - from));
    const std::size_t order = sql.find("ORDER BY ") + 9;
    const std::string distance(sql.substr(order, sql.find(" LIMIT", order) - order));
    const auto distance_of = [&](const std::string& id) {
      auto r = c_->query("SELECT " + distance + " FROM " + table + " WHERE id = " + id, params);
      return r && r->rows.size() == 1 && !r->rows[0][0].is_null() ? r->rows[0][0].as_real() : std::nan("");
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) continue;
      const double x = distance_of(a[i]);
      const double y = distance_of(b[i]);
      if (!(std::abs(x - y) <= 1e-5 * std::max(1.0, std::abs(y)))) return failure() << "\n  at " << i << ": " << x << " against " << y;
    }
    return ::testing::AssertionSuccess();
  }

  std::optional<AnnCacheStatus> status() {
    auto s = c_->ann_cache_status("e", "emb");
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }

  std::mt19937_64 rng_{test::storage_seed("AnnTopk")};
  std::shared_ptr<core::Database> db_;
  std::optional<Connection> c_;
};

TEST_F(AnnFixture, AnswersAsTheExactSearchDoes) {
  insert(1, 600);
  const Value query[] = {Value::vector(random_vector())};
  const std::vector<std::string> cases = {
      "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 10",
      "SELECT id FROM e ORDER BY emb <#> $1 LIMIT 7 OFFSET 3",
      "SELECT id FROM e ORDER BY emb <=> $1 LIMIT 12",
      // Pushed into the search, case-folded as the column's collation says.
      "SELECT id FROM e WHERE tag = 'b' ORDER BY emb <-> $1 LIMIT 10",
      "SELECT id FROM e WHERE tag IN ('A', 'c') AND n = 4 ORDER BY emb <-> $1 LIMIT 10",
      // A residual that rejects most hits makes the search widen.
      "SELECT id FROM e WHERE tag = 'a' AND id > 550 ORDER BY emb <-> $1 LIMIT 10",
      "SELECT id FROM e WHERE tag = 'c' AND id % 50 = 1 ORDER BY emb <=> $1 LIMIT 5",
      // Values no indexed row has, or none at all.
      "SELECT id FROM e WHERE tag = 'zzz' ORDER BY emb <-> $1 LIMIT 10",
      "SELECT id FROM e WHERE n IN (1.5, 2.0) ORDER BY emb <-> $1 LIMIT 10",
      "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 5 OFFSET 1000",
      // More than the indexed rows: the NULL vectors follow, in key order.
      "SELECT id FROM e WHERE tag = 'b' ORDER BY emb <=> $1 LIMIT 250",
      "SELECT id FROM e ORDER BY emb <#> $1 LIMIT 10 OFFSET 590",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    const std::string got = ids(sql, query);
    EXPECT_TRUE(matches_exact(sql, query));
    if (sql.find("zzz") == std::string::npos && sql.find("1000") == std::string::npos) {
      EXPECT_FALSE(got.empty());
    }
  }
  auto tagged = c_->query("SELECT tag FROM e WHERE tag = 'b' ORDER BY emb <-> $1 LIMIT 50", query);
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->rows.size(), 50u);
  for (const Row& row : tagged->rows) EXPECT_EQ(row[0].as_text(), "B");
  EXPECT_EQ(ids("SELECT id FROM e ORDER BY emb <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 3"),
            "ERROR invalid value: ANN query vector dim 3 does not match column dim 8");
}

// A stored vector the index cannot take (in a file written before the
// write rule kept such values out) fails the build: the queries stay exact
// and the status tells why, until the table changes.
TEST_F(AnnFixture, AFailedBuildShowsInTheStatusUntilTheTableChanges) {
  insert(1, 50);
  test::write_catalog(*db_, [](txn::WriteTxn& w) {
    std::vector<float> bad(kDim, 0.0f);
    bad[2] = 1e19f;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> value;
    encode_key_integer(kTagInteger, 1000, key);
    const Value row[] = {Value::vector(bad), Value::text("a"), Value::integer(1)};
    ASSERT_TRUE(encode_row(row, value).has_value());
    ASSERT_TRUE(w.insert(txn::name_bytes("e"), key, value).has_value());
  });
  const Value query[] = {Value::vector(random_vector())};
  const std::string sql = "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 60";
  const std::string before = ids(sql, query);
  EXPECT_TRUE(matches_exact(sql, query));
  auto refused = status();
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<AnnCacheStatus::Refused>(refused->source));
  // 48 rows with a vector come before it: its component 2 is at 48 * 8 + 2.
  EXPECT_THAT(std::get<AnnCacheStatus::Refused>(refused->source).reason,
              ::testing::HasSubstr("ANN build failed: TAVEX rejected the index: invalid input: vector value at flat "
                                   "index 386 must be finite with absolute magnitude at most 2.3058429404942162e18 "
                                   "for dimension 8, got 10000000000000000000"));
  EXPECT_EQ(ids(sql, query), before);
  ASSERT_TRUE(c_->execute("DELETE FROM e WHERE id = 1000").has_value());
  // The refusal was of the table as it was; the build the last query asked
  // for may have run since.
  const auto after = status();
  EXPECT_TRUE(!after || std::holds_alternative<AnnCacheEntry::Built>(after->source));
  EXPECT_TRUE(matches_exact(sql, query));
  auto built = status();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(std::holds_alternative<AnnCacheEntry::Built>(built->source));
}

TEST_F(AnnFixture, CachedIndexAbsorbsAppendsAndIsRebuiltAfterOtherWrites) {
  insert(1, 400);
  const Value query[] = {Value::vector(random_vector())};
  const std::string sql = "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 10";
  EXPECT_TRUE(matches_exact(sql, query));
  const auto built = status();
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(std::holds_alternative<AnnCacheEntry::Built>(built->source));

  // Appended rows are found by the tail scan; the entry stays.
  insert(401, 60);
  const Value near[] = {Value::vector(std::vector<float>(kDim, 40.0f))};
  ASSERT_TRUE(c_->execute_params("INSERT INTO e VALUES (1000, $1, 'a', 1)", near).has_value());
  EXPECT_EQ(ids("SELECT id FROM e ORDER BY emb <-> $1 LIMIT 1", near), "1000");
  EXPECT_TRUE(matches_exact(sql, query));
  ASSERT_TRUE(status().has_value());
  EXPECT_EQ(status()->generation, built->generation);

  // A row below the largest indexed id is no append: the entry goes.
  ASSERT_TRUE(c_->execute_params("INSERT INTO e VALUES (0, $1, 'a', 1)", near).has_value());
  EXPECT_FALSE(status().has_value());
  EXPECT_EQ(ids("SELECT id FROM e ORDER BY emb <-> $1 LIMIT 2", near), "0 1000");
  ASSERT_TRUE(status().has_value());
  const auto rebuilt = status()->generation;
  EXPECT_GT(rebuilt, built->generation);

  // A tail beyond a quarter of the index is scanned whole and the index
  // rebuilt behind the query.
  insert(2000, 400);
  EXPECT_TRUE(matches_exact(sql, query));
  ASSERT_TRUE(status().has_value());
  EXPECT_GT(status()->generation, rebuilt);
}

// A commit that only deleted rows keeps the cached index, the rows taken
// out of it with their vectors: later snapshots are answered by it without
// them, an older snapshot still finds them (by the scan), and a delete that
// is rolled back, or followed by an insert of the same key, leaves every
// row found. Past a tenth of its rows removed the index is built anew.
TEST_F(AnnFixture, DeletesTakeTheirRowsOutOfTheCachedIndexWhichStays) {
  insert(1, 400);
  const Value query[] = {Value::vector(random_vector())};
  const std::string sql = "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 10";
  const std::string nearest = "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 1";
  EXPECT_TRUE(matches_exact(sql, query));
  ASSERT_TRUE(status().has_value());
  const auto entry = [&] {
    return db_->shared_state().lock().find<const AnnCacheEntry>(ann_cache_key("e", 1, AnnMetric::L2));
  };
  const SharedAnnEntry built = entry();
  ASSERT_NE(built, nullptr);
  const std::string victim = ids(nearest, query);
  ASSERT_FALSE(victim.empty());
  Connection older = open(db_);
  ASSERT_TRUE(older.execute("BEGIN READ ONLY").has_value());
  ASSERT_EQ(older.query(nearest, query)->rows[0][0].as_integer(), std::stoll(victim));

  ASSERT_TRUE(c_->execute("DELETE FROM e WHERE id = " + victim).has_value());
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->index, built->index);
  EXPECT_GT(entry()->build_generation, built->build_generation);
  const tavex::AnnIndex& index = built->index->index;
  EXPECT_EQ(index.removed_count(), 1u);
  const auto at = std::find(index.row_ids().begin(), index.row_ids().end(), std::stoull(victim));
  ASSERT_NE(at, index.row_ids().end());
  const auto vector = index.index().points.vector(static_cast<std::uint64_t>(at - index.row_ids().begin()));
  EXPECT_TRUE(std::all_of(vector.begin(), vector.end(), [](float x) { return x == 0.0f; }));
  EXPECT_NE(ids(nearest, query), victim);
  EXPECT_TRUE(matches_exact(sql, query));
  EXPECT_EQ(older.query(nearest, query)->rows[0][0].as_integer(), std::stoll(victim));
  ASSERT_TRUE(older.execute("COMMIT").has_value());

  // Deletes undone, and a key deleted and inserted again in one commit.
  const std::string kept = ids(nearest, query);
  for (const char* undone : {"BEGIN; DELETE FROM e WHERE id = {}; ROLLBACK",
                             "BEGIN; SAVEPOINT s; DELETE FROM e WHERE id = {}; ROLLBACK TO s; COMMIT"}) {
    std::string text(undone);
    text.replace(text.find("{}"), 2, kept);
    std::istringstream statements(text);
    for (std::string statement; std::getline(statements, statement, ';');) {
      ASSERT_TRUE(c_->execute(statement).has_value()) << statement;
    }
    EXPECT_EQ(ids(nearest, query), kept) << undone;
    EXPECT_EQ(entry()->index, built->index) << undone;
  }
  const Value moved[] = {Value::vector(std::vector<float>(kDim, 30.0f))};
  ASSERT_TRUE(c_->execute("BEGIN").has_value());
  ASSERT_TRUE(c_->execute("DELETE FROM e WHERE id = " + kept).has_value());
  ASSERT_TRUE(c_->execute_params("INSERT INTO e VALUES (" + kept + ", $1, 'a', 1)", moved).has_value());
  ASSERT_TRUE(c_->execute("COMMIT").has_value());
  EXPECT_EQ(ids(nearest, moved), kept);
  EXPECT_TRUE(matches_exact(sql, query));

  // A tenth of the rows and more: the next search asks for a new index.
  ASSERT_TRUE(status().has_value());
  const SharedAnnEntry fresh = entry();
  ASSERT_TRUE(c_->execute("DELETE FROM e WHERE id % 8 = 1").has_value());
  EXPECT_EQ(entry()->index, fresh->index);
  EXPECT_TRUE(matches_exact(sql, query));
  ASSERT_TRUE(status().has_value());
  EXPECT_NE(entry()->index, fresh->index);
  EXPECT_EQ(entry()->index->index.removed_count(), 0u);
  EXPECT_TRUE(matches_exact(sql, query));
}

// Past the scan threshold (20,000 points) an index is a graph, whose build
// takes long: no query builds one, below or above it. Without a usable
// index a query answers by the exact scan, ranking rows as the scanning
// index does, and the worker builds it; with an index whose tail outgrew
// it, the query scans the whole tail and the worker builds anew. Answers
// are exact wherever the index scans.
TEST_F(AnnFixture, NoQueryBuildsAnIndexAcrossTheScanThreshold) {
  const AnnBuildCounts at_start = ann_build_counts();
  insert(1, 19000);
  const Value query[] = {Value::vector(random_vector())};
  const std::string all = "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 10";
  const std::string tagged = "SELECT id FROM e WHERE tag = 'a' ORDER BY emb <-> $1 LIMIT 10";
  const std::string cosine = "SELECT id FROM e WHERE tag = 'B' ORDER BY emb <=> $1 LIMIT 10";
  const std::string unindexed = ids(all, query);
  const std::string unindexed_cosine = ids(cosine, query);
  EXPECT_TRUE(matches_exact(all, query));
  EXPECT_TRUE(matches_exact(cosine, query));
  const auto scanning = status();
  ASSERT_TRUE(scanning.has_value());
  // The scanning index ranks as the exact scan did, to the bit.
  EXPECT_EQ(ids(all, query), unindexed);
  EXPECT_EQ(ids(cosine, query), unindexed_cosine);

  // 21,648 points: the next index is a graph. The tail of 4,000 rows is
  // scanned whole meanwhile.
  insert(19001, 4000);
  EXPECT_TRUE(matches_exact(all, query));
  EXPECT_TRUE(matches_exact(tagged, query));
  const auto graph = status();
  ASSERT_TRUE(graph.has_value());
  EXPECT_GT(graph->generation, scanning->generation);
  // A filter that leaves at most 20,000 points is still scanned exactly.
  EXPECT_TRUE(matches_exact(tagged, query));
  EXPECT_TRUE(matches_exact(cosine, query));
  auto unfiltered = c_->query(all, query);
  ASSERT_TRUE(unfiltered.has_value());
  EXPECT_EQ(unfiltered->rows.size(), 10u);

  // A delete keeps the graph without the row; a filter it scans exactly
  // still answers exactly. (The searches above asked for a cosine rebuild;
  // let it end first.)
  wait_for_ann_builds(db_->shared_state());
  const std::string nearest = ids("SELECT id FROM e WHERE tag = 'a' ORDER BY emb <-> $1 LIMIT 1", query);
  ASSERT_TRUE(c_->execute("DELETE FROM e WHERE id = " + nearest).has_value());
  const auto kept = c_->ann_cache_status("e", "emb", false);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_TRUE(matches_exact(tagged, query));
  const std::string after = " " + ids(all, query) + " ";
  EXPECT_EQ(after.find(" " + nearest + " "), std::string::npos);

  const AnnBuildCounts at_end = ann_build_counts();
  EXPECT_EQ(at_end.elsewhere, at_start.elsewhere);
  EXPECT_GE(at_end.on_worker - at_start.on_worker, 4u);
}

// A build that runs out of memory is dropped, not the process: queries
// answer by the exact scan meanwhile, and the next one's request builds
// the index. (Past the scan threshold the build spreads over its pool,
// whose fault point stands for a task that ran out.)
TEST_F(AnnFixture, ABuildThatRunsOutOfMemoryIsAskedForAgainByTheNextQuery) {
  insert(1, 23000);
  const Value query[] = {Value::vector(random_vector())};
  const std::string all = "SELECT id FROM e ORDER BY emb <-> $1 LIMIT 10";
  platform::arm_fault(platform::kPoolTaskFaultSite, 0, platform::FaultKind::OutOfMemory);
  EXPECT_TRUE(matches_exact(all, query));
  EXPECT_FALSE(status().has_value());
  const bool fired = platform::fault_fired();
  platform::disarm_fault();
  ASSERT_TRUE(fired);
  EXPECT_TRUE(matches_exact(all, query));
  EXPECT_TRUE(status().has_value());
  EXPECT_TRUE(matches_exact(all, query));
}

// Closing the database while the worker builds stops the build and ends
// its snapshot: nothing of the storage outlives the handle.
TEST_F(AnnFixture, ClosingTheDatabaseStopsTheBuildInFlight) {
  insert(1, 23000);
  const std::uint64_t started = ann_build_counts().on_worker;
  const Value query[] = {Value::vector(random_vector())};
  EXPECT_TRUE(matches_exact("SELECT id FROM e ORDER BY emb <=> $1 LIMIT 5", query));
  while (ann_build_counts().on_worker == started) std::this_thread::yield();
  const std::weak_ptr<txn::TxnManager> manager = db_->manager().weak_from_this();
  c_.reset();
  db_.reset();
  EXPECT_TRUE(manager.expired());
}

// m keeps statistics beside its vectors, as the memory engine's atom
// tables do; g filters by a column generated from its counter.
constexpr const char* kStatisticsTables[] = {
    "CREATE TABLE m (id INTEGER PRIMARY KEY, emb VECTOR(8), region INTEGER NOT NULL, hits INTEGER DEFAULT 0, "
    "seen INTEGER DEFAULT 0, note TEXT)",
    "CREATE INDEX m_ann ON m USING ann (emb) WITH (metric = 'l2', filters = 'region')",
    "CREATE TABLE g (id INTEGER PRIMARY KEY, emb VECTOR(8), hits INTEGER NOT NULL DEFAULT 0, "
    "bucket INTEGER GENERATED ALWAYS AS (hits % 3) STORED)",
    "CREATE INDEX g_ann ON g USING ann (emb) WITH (metric = 'l2', filters = 'bucket')",
};

class AnnStatisticsFixture : public AnnFixture {
 protected:
  void SetUp() override {
    AnnFixture::SetUp();
    for (const char* sql : kStatisticsTables) ASSERT_TRUE(c_->execute(sql).has_value()) << sql;
    ASSERT_TRUE(c_->execute("BEGIN").has_value());
    for (std::int64_t id = 1; id <= 300; ++id) {
      const Value vector = id % 29 == 0 ? Value::null() : Value::vector(random_vector());
      const Value m_row[] = {Value::integer(id), vector, Value::integer(id % 4)};
      ASSERT_TRUE(c_->execute_params("INSERT INTO m (id, emb, region) VALUES ($1, $2, $3)", m_row).has_value());
      const Value g_row[] = {Value::integer(id), vector, Value::integer(id)};
      ASSERT_TRUE(c_->execute_params("INSERT INTO g (id, emb, hits) VALUES ($1, $2, $3)", g_row).has_value());
    }
    ASSERT_TRUE(c_->execute("COMMIT").has_value());
  }

  // The entry once the builds the searches asked for have ended.
  SharedAnnEntry cached(const char* table) {
    wait_for_ann_builds(db_->shared_state());
    return db_->shared_state().lock().find<const AnnCacheEntry>(ann_cache_key(table, 1, AnnMetric::L2));
  }

  // The ANN answers of `table` for `query`, unfiltered and per filter
  // value, each checked against the exact search.
  void expect_exact(const char* table, const char* filter, const Value& query) {
    const Value params[] = {query};
    std::vector<std::string> sqls = {std::string("SELECT id FROM ") + table + " ORDER BY emb <-> $1 LIMIT 10"};
    for (int v = 0; v < 4; ++v) {
      sqls.push_back(std::string("SELECT id FROM ") + table + " WHERE " + filter + " = " + std::to_string(v) +
                     " ORDER BY emb <-> $1 LIMIT 10");
    }
    for (const std::string& sql : sqls) EXPECT_TRUE(matches_exact(sql, params));
  }
};

// An UPDATE of columns no ANN index reads (the access statistics of the
// memory engine) keeps the cached index object, on the direct rewrite and
// on the general path; one of its vector, a filter column, the key or an
// input generated from the assigned column drops it, and the next search
// sees the new values.
TEST_F(AnnStatisticsFixture, AnUpdateKeepsTheCachedIndexUnlessItChangesWhatTheIndexReads) {
  const Value moved = Value::vector(std::vector<float>(kDim, 9.0f));
  struct Case {
    const char* table;
    const char* write;
    std::vector<Value> params;
    bool kept;
  };
  const Case cases[] = {
      {"m", "UPDATE m SET seen = $1, hits = hits + $2 WHERE region = $3 AND id = $4",
       {Value::integer(7), Value::integer(2), Value::integer(3), Value::integer(7)}, true},
      {"m", "UPDATE m SET hits = hits + 1 WHERE id BETWEEN 10 AND 40", {}, true},
      {"m", "UPDATE m SET note = 'n' || id WHERE hits > 0", {}, true},
      {"m", "UPDATE m SET note = 'q' WHERE id IN (SELECT id FROM m WHERE hits > 1)", {}, true},
      {"m", "UPDATE m SET emb = $1 WHERE id = 4", {moved}, false},
      {"m", "UPDATE m SET region = 3, hits = 0 WHERE id = 5", {}, false},
      {"m", "UPDATE m SET id = 1000 WHERE id = 6", {}, false},
      {"g", "UPDATE g SET hits = hits + 1 WHERE id = 8", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    const char* filter = c.table[0] == 'm' ? "region" : "bucket";
    expect_exact(c.table, filter, Value::vector(random_vector()));
    const SharedAnnEntry before = cached(c.table);
    ASSERT_NE(before, nullptr);
    auto written = c_->execute_params(c.write, c.params);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(cached(c.table) == before, c.kept);
    expect_exact(c.table, filter, moved);
    expect_exact(c.table, filter, Value::vector(random_vector()));
    EXPECT_EQ(cached(c.table) == before, c.kept);
  }
  EXPECT_EQ(ids("SELECT id FROM m ORDER BY emb <-> $1 LIMIT 1", std::vector<Value>{moved}), "4");
}

// Random writes of every shape, in and out of explicit transactions,
// between searches: each search answers as the exact one, whether the
// cached index was kept or rebuilt, and whether it reads the rows.
TEST_F(AnnStatisticsFixture, SearchesAfterRandomWritesAnswerAsTheExactSearch) {
  struct Shape {
    const char* sql;
    const char* values;  // per parameter: Factor, Small, Region, Id or Vector
    bool kept;           // whether the cached index outlives it
  };
  const Shape shapes[] = {
      {"UPDATE m SET seen = $1, hits = hits + $2 WHERE region = $3 AND id = $4", "FSRI", true},
      {"UPDATE m SET hits = hits + $1 WHERE id BETWEEN $2 AND $2 + $3", "SIF", true},
      {"UPDATE m SET note = 'n' || hits WHERE id % 7 = $1", "S", true},
      {"UPDATE m SET hits = hits * $1 WHERE id = $2", "FI", true},
      {"UPDATE m SET note = (SELECT max(note) FROM m) WHERE id = $1", "I", true},
      {"INSERT INTO m (id, emb, region) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET hits = hits + $4", "IVRS",
       false},
      {"UPDATE m SET emb = $1 WHERE id = $2", "VI", false},
      {"UPDATE m SET region = $1 WHERE id = $2", "RI", false},
      {"DELETE FROM m WHERE id = $1", "I", false},
  };
  std::uniform_int_distribution<std::size_t> pick(0, std::size(shapes) - 1);
  std::uniform_int_distribution<std::int64_t> id(1, 340);
  int kept = 0;
  for (int round = 0; test::more_rounds(round, 120, kept); ++round) {
    const bool grouped = rng_() % 3 == 0;
    if (grouped) {
      ASSERT_TRUE(c_->execute("BEGIN").has_value());
    }
    const SharedAnnEntry before = cached("m");
    bool keeps = true;
    bool failed = false;
    for (int w = grouped ? 1 + static_cast<int>(rng_() % 3) : 1; w > 0; --w) {
      const Shape& shape = shapes[pick(rng_)];
      std::vector<Value> params;
      for (const char* v = shape.values; *v != '\0'; ++v) {
        switch (*v) {
          // A huge factor makes the multiplication overflow: the statement
          // fails and changes nothing.
          case 'F':
            params.push_back(
                Value::integer(rng_() % 5 == 0 ? std::int64_t{1} << 62 : static_cast<std::int64_t>(rng_() % 4)));
            break;
          case 'S': params.push_back(Value::integer(static_cast<std::int64_t>(rng_() % 7))); break;
          case 'R': params.push_back(Value::integer(static_cast<std::int64_t>(rng_() % 4))); break;
          case 'I': params.push_back(Value::integer(id(rng_))); break;
          default: params.push_back(Value::vector(random_vector())); break;
        }
      }
      auto written = c_->execute_params(shape.sql, params);
      const bool overflow = !written && written.error().message().find("overflow") != std::string::npos;
      ASSERT_TRUE(written.has_value() || overflow) << shape.sql << ": " << written.error().message();
      keeps = keeps && (shape.kept || !written);
      if (!written) {
        failed = true;
        break;
      }
    }
    if (grouped) {
      ASSERT_TRUE(c_->execute(failed ? "ROLLBACK" : "COMMIT").has_value());
    }
    if (before && keeps) {
      EXPECT_EQ(cached("m"), before) << "round " << round;
      ++kept;
    }
    const Value query = Value::vector(random_vector());
    const Value params[] = {query};
    const std::string sql = rng_() % 2 == 0
                                ? "SELECT id FROM m ORDER BY emb <-> $1 LIMIT 10"
                                : "SELECT id FROM m WHERE region = " + std::to_string(rng_() % 4) +
                                      " ORDER BY emb <-> $1 LIMIT 10";
    ASSERT_TRUE(matches_exact(sql, params)) << "round " << round;
    // The key alone is answered from the index, with a column beside it
    // from the rows: the same rows either way.
    const std::string with_column = "SELECT id, hits" + sql.substr(std::string_view("SELECT id").size());
    EXPECT_EQ(ids(with_column, params), ids(sql, params)) << "round " << round;
  }
}

TEST_F(AnnFixture, PersistedSegmentIsLoadedRefusedWhenDamagedAndDroppedByWrites) {
  insert(1, 500);
  const Value query[] = {Value::vector(random_vector())};
  const std::string sql = "SELECT id FROM e WHERE tag = 'a' ORDER BY emb <-> $1 LIMIT 10";
  const std::string want = exact_ids(sql, query);

  auto report = c_->persist_ann_segment("E", "EMB");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->n, 500u - 500 / 17);
  EXPECT_EQ(report->dim, kDim);
  EXPECT_EQ(report->metric_tag, 0);
  EXPECT_GE(report->chunk_count, 1u);
  // The same rows give the same segment.
  auto again = c_->persist_ann_segment("e", "emb");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->segment_b3, report->segment_b3);
  EXPECT_EQ(again->content_fingerprint, report->content_fingerprint);

  // Answered by the exact scan; the worker then loads or builds, warning
  // on standard error before the wait returns.
  const auto cold_query = [&] {
    db_->shared_state().lock().erase_prefix(ann_cache_prefix("e"));
    std::string got = ids(sql, query);
    wait_for_ann_builds(db_->shared_state());
    return got;
  };
  EXPECT_EQ(cold_query(), want);
  const auto loaded_status = status();
  ASSERT_TRUE(loaded_status.has_value());
  const auto* loaded = std::get_if<AnnCacheEntry::Loaded>(&loaded_status->source);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->segment_b3, report->segment_b3);

  // Damage: one flipped body byte, then a missing chunk. Each is refused
  // with one line on standard error, and the index is rebuilt.
  const std::string hidden = tavex::ann_segment_table_name("e");
  const auto chunk = [&](std::uint32_t i) {
    auto r = db_->begin_read();
    return r.get(txn::name_bytes(hidden), tavex::ann_segment_chunk_key(i)).value().value();
  };
  auto body = chunk(1);
  body[body.size() / 2] ^= 0x10;
  test::write_catalog(*db_, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(w.insert(txn::name_bytes(hidden), tavex::ann_segment_chunk_key(1), body).has_value());
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cold_query(), want);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned,
            "kestrix-sql: ANN segment for `e` REFUSED as corrupt (segment body BLAKE3 mismatch (corrupt)); rebuilding "
            "from scan - investigate before re-persisting\n");
  const auto refused_status = status();
  ASSERT_TRUE(refused_status.has_value());
  const auto* refused = std::get_if<AnnCacheEntry::Built>(&refused_status->source);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->refusal, "segment body BLAKE3 mismatch (corrupt)");

  ASSERT_TRUE(c_->persist_ann_segment("e", "emb").has_value());
  const auto header = chunk(0);
  test::write_catalog(*db_, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(w.erase(txn::name_bytes(hidden), tavex::ann_segment_chunk_key(1)).has_value());
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cold_query(), want);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(missing chunk 1)"), std::string::npos);

  // A damaged header is refused before any field is read.
  auto bad = header;
  bad[20] ^= 1;
  test::write_catalog(*db_, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(w.insert(txn::name_bytes(hidden), tavex::ann_segment_chunk_key(0), bad).has_value());
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cold_query(), want);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(header: invalid value: ANN segment header: self-hash "
                                                          "mismatch (corrupt))"),
            std::string::npos);

  // Persisting inside a transaction is refused; a write drops the segment.
  ASSERT_TRUE(c_->persist_ann_segment("e", "emb").has_value());
  ASSERT_TRUE(c_->execute("BEGIN").has_value());
  auto inside = c_->persist_ann_segment("e", "emb");
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message(), "invalid value: persist_ann_index: not allowed inside an explicit transaction");
  ASSERT_TRUE(c_->execute("ROLLBACK").has_value());
  insert(600, 1);
  auto r = db_->begin_read();
  auto gone = r.get(txn::name_bytes(hidden), tavex::ann_segment_chunk_key(0));
  EXPECT_TRUE(!gone.has_value() && gone.error().is<io::StorageError::TableNotFound>());
}

// A segment that outlives a write of its table (the stamp moved) is still
// used while the row ids, vectors and filter values it was built from are
// the same, and refused as stale once any of them changed.
TEST_F(AnnFixture, PersistedSegmentOutlivingAWriteServesWhileTheIndexedValuesStay) {
  insert(1, 200);
  const Value query[] = {Value::vector(random_vector())};
  const std::string sql = "SELECT id FROM e WHERE tag = 'a' ORDER BY emb <-> $1 LIMIT 10";
  const std::string hidden = tavex::ann_segment_table_name("e");
  const auto stamp = [&] {
    auto r = db_->begin_read();
    return table_root_stamp(r, "e").value().value();
  };
  const Value moved[] = {Value::vector(std::vector<float>(kDim, 3.0f))};
  struct Case {
    const char* write;
    std::span<const Value> params;
    const char* refusal;  // none: the segment is loaded
  };
  const Case cases[] = {
      {"UPDATE e SET n = n, tag = tag WHERE id <= 50", {}, nullptr},
      {"UPDATE e SET n = n + 1 WHERE id = 3", {}, "stale: table root stamp changed since the segment was persisted"},
      {"UPDATE e SET emb = $1 WHERE id = 4", moved, "stale: table root stamp changed since the segment was persisted"},
      {"DELETE FROM e WHERE id = 5", {}, "stale: table root stamp changed since the segment was persisted"},
      {"INSERT INTO e VALUES (900, NULL, 'a', 1)", {}, "stale: table root stamp changed since the segment was persisted"},
  };
  for (const Case& c : cases) {
    auto report = c_->persist_ann_segment("e", "emb");
    ASSERT_TRUE(report.has_value()) << report.error().message();
    std::vector<std::vector<std::uint8_t>> chunks;
    {
      auto r = db_->begin_read();
      for (std::uint32_t i = 0; i <= report->chunk_count; ++i) {
        chunks.push_back(r.get(txn::name_bytes(hidden), tavex::ann_segment_chunk_key(i)).value().value());
      }
    }
    const auto before = stamp();
    ASSERT_TRUE(c_->execute_params(c.write, c.params).has_value()) << c.write;
    const auto after = stamp();
    ASSERT_TRUE(before.root_page != after.root_page || before.root_writer != after.root_writer) << c.write;
    // Put the segment back as the write found it.
    test::write_catalog(*db_, [&](txn::WriteTxn& w) {
      (void)w.drop_table(txn::name_bytes(hidden));
      ASSERT_TRUE(w.create_table(txn::name_bytes(hidden)).has_value());
      for (std::uint32_t i = 0; i < chunks.size(); ++i) {
        ASSERT_TRUE(w.insert(txn::name_bytes(hidden), tavex::ann_segment_chunk_key(i), chunks[i]).has_value());
      }
    });
    db_->shared_state().lock().erase_prefix(ann_cache_prefix("e"));
    EXPECT_TRUE(matches_exact(sql, query)) << c.write;
    const auto served = status();
    ASSERT_TRUE(served.has_value()) << c.write;
    const auto* loaded = std::get_if<AnnCacheEntry::Loaded>(&served->source);
    const auto* built = std::get_if<AnnCacheEntry::Built>(&served->source);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(loaded != nullptr && loaded->segment_b3 == report->segment_b3) << c.write;
    } else {
      EXPECT_TRUE(built != nullptr && built->refusal == c.refusal) << c.write;
    }
  }
}

TEST_F(AnnFixture, PersistenceRefusals) {
  insert(1, 3);
  test::write_catalog(*db_, [](txn::WriteTxn& w) {
    // t has no ANN index; u's vectors are all NULL; k has a TEXT key.
    std::vector<ColumnDef> columns =
        numbered({column("id", Collation::Binary, ValueKind::Integer),
                  column("v", Collation::Binary, DataType::vector(2)),
                  column("s", Collation::Binary, ValueKind::Text)});
    for (const char* name : {"t", "u"}) {
      std::vector<IndexDef> indexes;
      if (name[0] == 'u') indexes.push_back(ann_index("u_v", 1, AnnMetric::L2, {}));
      auto t = TableSchema::create(name, columns, {0}, std::move(indexes), {}, {}, {}).value();
      ASSERT_TRUE(save_table_schema(w, t).has_value());
      ASSERT_TRUE(w.create_table(txn::name_bytes(t.name)).has_value());
    }
    auto k = TableSchema::create("k", columns, {2}, {ann_index("k_v", 1, AnnMetric::L2, {})}, {}, {}, {}).value();
    ASSERT_TRUE(save_table_schema(w, k).has_value());
    ASSERT_TRUE(w.create_table(txn::name_bytes("k")).has_value());
  });
  ASSERT_TRUE(c_->execute("INSERT INTO u VALUES (1, NULL, 'x')").has_value());
  struct Case {
    const char* table;
    const char* column;
    const char* error;
  };
  for (const Case& c : {Case{"nosuch", "v", "table 'nosuch' not found"},
                        Case{"e", "nosuch", "column 'nosuch' not found"},
                        Case{"e", "tag", "invalid value: column `tag` is not VECTOR(N)"},
                        Case{"t", "V", "invalid value: no ANN index declared on `V`"},
                        Case{"k", "v",
                             "invalid value: ANN persistence requires a single INTEGER primary key (same rule as "
                             "the ANN query plan)"},
                        Case{"u", "v", "invalid value: nothing to persist: the table has no indexable (non-NULL) "
                                       "vectors"}}) {
    auto r = c_->persist_ann_segment(c.table, c.column);
    ASSERT_FALSE(r.has_value()) << c.table << "." << c.column;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A cancelled call writes nothing.
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  std::expected<AnnPersistReport, SqlError> cancelled;
  {
    const auto scope = db_->scoped_cancel(token);
    cancelled = c_->persist_ann_segment("e", "emb");
  }
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_NE(cancelled.error().message().find("cancelled"), std::string::npos) << cancelled.error().message();
  auto r = db_->begin_read();
  EXPECT_FALSE(r.get(txn::name_bytes(tavex::ann_segment_table_name("e")), tavex::ann_segment_chunk_key(0)).has_value());
  // A table whose vectors are all NULL has no index; its rows come, none
  // with a distance, in key order.
  EXPECT_EQ(ids("SELECT id FROM u ORDER BY v <-> CAST('[1, 2]' AS VECTOR(2)) LIMIT 3"), "1");
}

// The row collection: codes in order of first appearance, NoCase values
// sharing a code, the key as a filter value, NULL vectors skipped but
// fingerprinted.
TEST(AnnBuild, DictionariesAndFingerprint) {
  auto db = test::memory_database();
  std::vector<ColumnDef> columns =
      numbered({column("id", Collation::Binary, ValueKind::Integer),
                column("v", Collation::Binary, DataType::vector(2)), column("ci", Collation::NoCase, ValueKind::Text),
                column("cs", Collation::Binary, ValueKind::Text)});
  const TableSchema t = TableSchema::create("d", columns, {0}, {}, {}, {}, {}).value();
  test::write_catalog(*db, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(save_table_schema(w, t).has_value());
    ASSERT_TRUE(w.create_table(txn::name_bytes("d")).has_value());
  });
  Connection c = open(db);
  for (const char* row : {"(1, CAST('[1, 0]' AS VECTOR(2)), 'Red', 'Red')",
                          "(2, CAST('[0, 1]' AS VECTOR(2)), 'b', 'b')",
                          "(3, CAST('[1, 1]' AS VECTOR(2)), 'red', 'red')"}) {
    ASSERT_TRUE(c.execute(std::string("INSERT INTO d VALUES ") + row).has_value());
  }
  const AnnTarget target{{2, 3, 0}, 1, 2, 0};
  const auto gather = [&] {
    auto r = db->begin_read();
    auto rows = gather_ann_build_rows(r, t, target);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    return std::move(*rows);
  };
  const AnnBuildRows first = gather();
  ASSERT_EQ(first.rows.size(), 3u);
  EXPECT_EQ(first.rows[0].attributes, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(first.rows[1].attributes, (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(first.rows[2].attributes, (std::vector<std::uint32_t>{0, 2, 2}));
  EXPECT_EQ(first.dictionaries[0].size(), 2u);
  EXPECT_EQ(first.dictionaries[1].size(), 3u);
  EXPECT_EQ(first.max_key, 3);

  ASSERT_TRUE(c.execute("INSERT INTO d VALUES (4, NULL, 'x', 'x')").has_value());
  const AnnBuildRows second = gather();
  EXPECT_EQ(second.rows.size(), 3u);
  EXPECT_EQ(second.dictionaries[0].size(), 2u);
  EXPECT_NE(second.content_fingerprint, first.content_fingerprint);
  EXPECT_EQ(gather().content_fingerprint, second.content_fingerprint);

  auto r = db->begin_read();
  auto refused = gather_ann_build_rows(r, t, AnnTarget{{}, 0, 1, 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid value: vector column must be non-PK for ANN build");
}

}  // namespace
}  // namespace roz::sql
