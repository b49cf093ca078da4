// The invariant of the row write path: after any mix of INSERT (with and
// without ON CONFLICT), UPDATE and DELETE statements, every index's entry
// table equals, byte for byte, the one a rebuild from the table gives.
// Statements that fail are rolled back to a savepoint taken before them, as
// the connection does.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "sql/executor/dml_fixture.h"
#include "support/seed.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

// r(id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE, n INTEGER, body TEXT, doc JSONB) with a
// unique NOCASE index, a plain, a composite unique, an expression, a partial,
// a full-text and a GIN index.
TableSchema indexed_table() {
  IndexDef fts = index_on("r_body", {"3"});
  fts.kind = IndexKind::fts(IndexKind::kFtsEnglish);
  IndexDef gin = index_on("r_doc", {"4"});
  gin.kind = IndexKind::gin(GinOpClass::JsonbOps);
  IndexDef path_gin = index_on("r_doc_path", {"4"});
  path_gin.kind = IndexKind::gin(GinOpClass::JsonbPathOps);
  std::vector<IndexDef> indexes = {
      collated_key(index_on("r_k", {"1"}, true), 0, Collation::NoCase),
      index_on("r_n", {"2"}),
      index_on("r_n_k", {"2", "1"}, true),
      index_on("r_twice", {"expr:n * 2", "expr:lower(k)"}),
      partial(index_on("r_big", {"2"}), "n > 50"),
      fts,
      gin,
      path_gin,
  };
  return table_of("r",
                  {column("id", kInt, false), collated(column("k", kText), Collation::NoCase), column("n", kInt),
                   column("body", kText), column("doc", ValueKind::Jsonb)},
                  {0}, std::move(indexes));
}

// One row of literals, NULL in every column now and then; keys, texts and
// numbers from small ranges so that statements collide.
std::string random_row(std::mt19937_64& rng) {
  static const char* kWords[] = {"cat", "cats", "the", "dog", "running", "ran", "a", "Cat"};
  static const char* kDocs[] = {R"({"a": 1})", R"({"a": [1, 2], "b": {"c": "x"}})", R"([1, "two", null])",
                                R"({"b": {"c": "y"}})", R"("scalar")"};
  const auto or_null = [&](std::uint64_t one_in, std::string value) { return rng() % one_in == 0 ? "NULL" : value; };
  std::string k = "'";
  k += static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 6);
  k += std::to_string(rng() % 20) + "'";
  std::string body = "'";
  for (std::size_t w = 0, words = 1 + rng() % 5; w < words; ++w) body += std::string(w ? " " : "") + kWords[rng() % 8];
  body += "'";
  return "(" + std::to_string(rng() % 400) + ", " + or_null(4, k) + ", " +
         or_null(5, std::to_string(static_cast<int>(rng() % 120) - 10)) + ", " + or_null(6, body) + ", " +
         or_null(5, std::string("'") + kDocs[rng() % 5] + "'") + ")";
}

// No clause, or an ON CONFLICT that skips or updates through the primary
// key or a unique index.
std::string random_conflict_clause(std::mt19937_64& rng) {
  static const char* kClauses[] = {
      "",
      "",
      " ON CONFLICT DO NOTHING",
      " ON CONFLICT (id) DO NOTHING",
      " ON CONFLICT (id) DO UPDATE SET n = excluded.n, body = excluded.body, doc = excluded.doc",
      " ON CONFLICT (k) DO UPDATE SET n = r.n + 1, k = excluded.k WHERE r.n IS NULL OR r.n < 100",
      " ON CONFLICT (n, k) DO UPDATE SET id = excluded.id + 1000",
  };
  return kClauses[rng() % 7];
}

TEST(IndexInvariant, RandomInsertsKeepEveryIndexEqualToARebuild) {
  const std::uint64_t seed = test::storage_seed("IndexInvariant.RandomInsertsKeepEveryIndexEqualToARebuild");
  std::mt19937_64 rng(seed);
  DmlFixture f;
  f.add_table(indexed_table());
  int succeeded = 0;
  int failed = 0;
  for (int statement = 0; statement < test::rounds(400); ++statement) {
    std::string sql = "INSERT INTO r VALUES ";
    for (std::size_t i = 0, rows = 1 + rng() % 4; i < rows; ++i) sql += (i ? ", " : "") + random_row(rng);
    sql += random_conflict_clause(rng);
    auto savepoint = f.txn().savepoint();
    ASSERT_TRUE(savepoint.has_value());
    auto r = f.insert(sql);
    if (r) {
      ++succeeded;
      continue;
    }
    ++failed;
    const SqlErrorKind kind = r.error().kind();
    ASSERT_TRUE(kind == SqlErrorKind::DuplicateKey || kind == SqlErrorKind::UniqueViolation)
        << sql << ": " << r.error().message();
    ASSERT_TRUE(f.txn().rollback_to(std::move(*savepoint)));
  }
  // Both outcomes must occur often for the test to mean something.
  EXPECT_GT(succeeded, test::rounds(400) / 10);
  EXPECT_GT(failed, test::rounds(400) / 10);
  EXPECT_EQ(f.txn().state(), txn::WriteTxnState::Active);
  f.expect_indexes_match_rebuild("r");
  // A non-empty index of each kind: the test exercises what it names.
  for (const IndexDef& index : f.table("r").indexes) {
    EXPECT_FALSE(f.entries(index_tree_name("r", index.name)).empty()) << index.name;
  }
}

// One UPDATE or DELETE over a random slice of the rows: keys move, indexed
// values change or turn NULL, rows go.
std::string random_change(std::mt19937_64& rng) {
  static const char* kSets[] = {"n = n + 7",
                                "k = upper(k)",
                                "n = NULL",
                                "id = id + 400",
                                "body = body || ' cats'",
                                "doc = '{\"b\": {\"c\": \"x\"}}'",
                                "n = 60 - n, k = lower(k)",
                                "id = id + 1"};
  const std::int64_t low = static_cast<std::int64_t>(rng() % 400);
  const std::string where =
      " WHERE id BETWEEN " + std::to_string(low) + " AND " + std::to_string(low + 1 + rng() % 60);
  if (rng() % 3 == 0) return "DELETE FROM r" + where;
  return std::string("UPDATE r SET ") + kSets[rng() % 8] + where;
}

TEST(IndexInvariant, RandomUpdatesAndDeletesKeepEveryIndexEqualToARebuild) {
  const std::uint64_t seed = test::storage_seed("IndexInvariant.RandomUpdatesAndDeletesKeepEveryIndexEqualToARebuild");
  std::mt19937_64 rng(seed);
  DmlFixture f;
  f.add_table(indexed_table());
  int changed = 0;
  for (int statement = 0; test::more_rounds(statement, 200, changed); ++statement) {
    std::string sql = "INSERT INTO r VALUES " + random_row(rng);
    const bool change = statement % 2 == 1;
    if (change) sql = random_change(rng);
    auto savepoint = f.txn().savepoint();
    ASSERT_TRUE(savepoint.has_value());
    auto r = f.change(sql);
    if (r) {
      if (change && r->affected()->count > 0) ++changed;
      continue;
    }
    const SqlErrorKind kind = r.error().kind();
    ASSERT_TRUE(kind == SqlErrorKind::DuplicateKey || kind == SqlErrorKind::UniqueViolation)
        << sql << ": " << r.error().message();
    ASSERT_TRUE(f.txn().rollback_to(std::move(*savepoint)));
  }
  EXPECT_EQ(f.txn().state(), txn::WriteTxnState::Active);
  // Statements that changed rows must occur often for the test to mean
  // something.
  EXPECT_GT(changed, test::rounds(200) / 10);
  EXPECT_FALSE(f.rows("r").empty());
  f.expect_indexes_match_rebuild("r");
}

}  // namespace
}  // namespace roz::sql::testing
