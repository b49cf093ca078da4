#include "sql/executor/ann/ann_persist.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/executor/ann/ann_cache.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"

namespace roz::sql {
namespace {

constexpr std::size_t kDim = 16;
constexpr const char* kNearest = "SELECT id, emb <-> $1 FROM docs ORDER BY emb <-> $1 LIMIT 8";
constexpr const char* kFiltered = "SELECT id, emb <-> $1 FROM docs WHERE tag = 'a' ORDER BY emb <-> $1 LIMIT 8";

Connection open(const std::shared_ptr<core::Database>& db) {
  auto c = Connection::open(db);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

void run(Connection& c, const std::string& sql, std::span<const Value> parameters = {}) {
  auto r = c.execute_params(sql, parameters);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

Value random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return Value::vector(v);
}

// Every query's hits with their distances, one text.
std::string answers(Connection& c, const std::vector<Value>& queries) {
  std::string out;
  for (const Value& q : queries) {
    for (const char* sql : {kNearest, kFiltered}) {
      const Value parameters[] = {q};
      auto r = c.query(sql, parameters);
      if (!r) return "ERROR " + r.error().message();
      for (const Row& row : r->rows) out += format_value(row[0]) + ":" + format_value(row[1]) + " ";
      out += "\n";
    }
  }
  return out;
}

std::shared_ptr<const AnnSearchIndex> cached_index(core::Database& db) {
  auto entry = db.shared_state().lock().find<const AnnCacheEntry>(ann_cache_key("docs", 1, AnnMetric::L2));
  return entry ? entry->index : nullptr;
}

// persist_ann_segment encodes the cached index when it holds exactly the
// snapshot's rows (the same index object stays cached and answers as
// before), and builds anew when a commit came after it; either way the
// database opened again loads the segment and answers every query exactly
// as the index cached after persistence, distances included.
TEST(AnnPersist, ACurrentCachedIndexIsWhatThePersistedSegmentHolds) {
  struct Case {
    const char* name;
    bool commit_after_build;
    bool same_index;
  };
  const Case cases[] = {{"current entry", false, true}, {"entry before a commit", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("ann.db");
    std::mt19937 rng(61);
    std::vector<Value> queries;
    for (int i = 0; i < 12; ++i) queries.push_back(random_vector(rng));
    std::string persisted;
    {
      auto created = test::cheap_builder(path).create();
      ASSERT_TRUE(created.has_value()) << created.error().message();
      std::shared_ptr<core::Database> db = *created;
      Connection conn = open(db);
      run(conn, "CREATE TABLE docs (id INTEGER PRIMARY KEY, emb VECTOR(16), tag TEXT)");
      run(conn, "CREATE INDEX docs_emb ON docs USING ann (emb) WITH (metric = 'l2', filters = 'tag')");
      run(conn, "BEGIN");
      for (int i = 0; i < 400; ++i) {
        const Value row[] = {Value::integer(i), random_vector(rng), Value::text(i % 3 == 0 ? "a" : "b")};
        run(conn, "INSERT INTO docs VALUES ($1, $2, $3)", row);
      }
      run(conn, "COMMIT");
      ASSERT_NE(answers(conn, queries).find(':'), std::string::npos);
      // The first queries leave the build to the background; it must be
      // done before the commit that is to come after it.
      ASSERT_TRUE(conn.ann_cache_status("docs", "emb").has_value());
      if (c.commit_after_build) run(conn, "CREATE TABLE other (id INTEGER PRIMARY KEY)");
      const std::string before = answers(conn, queries);
      const std::shared_ptr<const AnnSearchIndex> built = cached_index(*db);
      ASSERT_NE(built, nullptr);
      auto report = conn.persist_ann_segment("docs", "emb");
      ASSERT_TRUE(report.has_value()) << report.error().message();
      EXPECT_EQ(report->n, 400u);
      EXPECT_EQ(report->content_fingerprint, built->content_fingerprint);
      EXPECT_EQ(cached_index(*db) == built, c.same_index);
      persisted = answers(conn, queries);
      if (c.same_index) {
        EXPECT_EQ(persisted, before);
      }
    }
    auto reopened = test::cheap_builder(path).open();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    Connection fresh = open(*reopened);
    EXPECT_EQ(answers(fresh, queries), persisted);
    auto status = fresh.ann_cache_status("docs", "emb");
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_TRUE(std::holds_alternative<AnnCacheEntry::Loaded>((*status)->source));
  }
}

}  // namespace
}  // namespace roz::sql
