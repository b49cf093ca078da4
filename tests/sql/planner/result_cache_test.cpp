// The result cache: what a slot hands back after any sequence of admissions,
// and cached answers through connections that write, change the schema and
// roll back savepoints in between.
#include "sql/planner/result_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "sql/connection/connection.h"
#include "support/catalog_fixture.h"
#include "support/sql_values.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

std::string shown(const QueryResult& result) {
  std::string out;
  for (const std::string& column : result.columns) out += column + "|";
  for (const Row& row : result.rows) {
    out += "\n";
    for (const Value& v : row) out += test::describe(v) + " ";
  }
  return out;
}

std::string shown(const std::expected<ExecutionResult, SqlError>& r) {
  if (!r) return "error: " + r.error().message();
  if (const auto* affected = r->affected()) return "affected " + std::to_string(affected->count);
  const QueryResult* rows = r->query_result();
  return rows == nullptr ? "" : shown(*rows);
}

Value random_value(test::RandomValues& random) {
  switch (random.below(8)) {
    case 0: return Value::null();
    case 1: return Value::real(random.real());
    case 2: return Value::text(random.text());
    case 3: return Value::text(std::string(25 + random.below(40), 'x'));  // past the inline size
    case 4: return Value::blob(random.bytes());
    case 5: return Value::array(std::vector<Value>{Value::integer(random.integer()), Value::text(random.text())});
    default: return Value::integer(random.integer());
  }
}

// Results of changing row counts, widths and column names, now and then one
// too large to keep: a lookup must give exactly the last admitted result of
// its generation and parameters, whatever buffers earlier entries left.
TEST(ResultCacheSlot, HandsBackTheLastAdmittedResult) {
  const std::uint64_t seed = test::test_seed("ResultCacheSlot.HandsBackTheLastAdmittedResult");
  test::RandomValues random(seed);
  ResultCacheSlot slot;
  struct Stored {
    std::uint64_t generation;
    std::vector<Value> parameters;
    std::string result;
  };
  std::optional<Stored> model;
  std::optional<std::uint64_t> refused;
  std::uint64_t generation = 1;
  for (int step = 0; step < 3000 && !testing::Test::HasFailure(); ++step) {
    if (random.below(4) == 0) ++generation;
    std::vector<Value> parameters;
    for (std::size_t i = random.below(3); i > 0; --i) parameters.push_back(Value::integer(random.below(3)));
    QueryResult result;
    const std::size_t width = random.below(4);
    for (std::size_t c = 0; c < width; ++c) result.columns.push_back(random.text());
    const bool huge = random.below(20) == 0;
    for (std::size_t r = random.below(12); r > 0; --r) {
      Row row;
      // Mostly the result's width; sometimes a row of its own.
      const std::size_t n = random.below(5) == 0 ? random.below(6) : width;
      for (std::size_t i = 0; i < n; ++i) row.push_back(random_value(random));
      result.rows.push_back(std::move(row));
    }
    if (huge) result.rows.push_back({Value::text(std::string(kResultCacheByteBudget, 'h'))});
    const std::string want = shown(result);
    slot.admit(generation, parameters, result);
    EXPECT_EQ(shown(result), want) << "admission changed its argument (seed " << seed << ", step " << step << ")";
    if (huge) {
      refused = generation;
    } else if (refused != generation) {
      model = Stored{generation, parameters, want};
    }
    // Destroying the admitted result must not touch the stored copy.
    result = QueryResult{};
    const bool ask_stored = model && random.below(3) != 0;
    const std::uint64_t g = ask_stored ? model->generation : generation;
    const std::vector<Value>& p = ask_stored ? model->parameters : parameters;
    const auto hit = slot.lookup(g, p);
    const bool expected =
        model && model->generation == g && model->parameters.size() == p.size() &&
        std::equal(p.begin(), p.end(), model->parameters.begin(), [](const Value& a, const Value& b) {
          return parameters_identical(a, b);
        });
    ASSERT_EQ(hit.has_value(), expected) << "seed " << seed << ", step " << step;
    if (hit) {
      EXPECT_EQ(shown(*hit), model->result) << "seed " << seed << ", step " << step;
    }
  }
}

constexpr const char* kQueries[] = {
    "SELECT * FROM t WHERE id > $1 ORDER BY b LIMIT 4",
    "SELECT * FROM t WHERE id > $1 ORDER BY b DESC LIMIT 4",
    "SELECT * FROM t WHERE id = $1",
    "SELECT id, s FROM t WHERE a = $1 ORDER BY id",
    "SELECT count(*), sum(b) FROM t WHERE b < $1",
    "SELECT a, count(*) FROM t WHERE id >= $1 GROUP BY a ORDER BY a",
};

std::string random_write(test::RandomValues& random) {
  const std::string id = std::to_string(random.below(40));
  const std::string v = std::to_string(random.below(6));
  switch (random.below(4)) {
    case 0: return "INSERT INTO t (id, a, b, s) VALUES (" + id + ", " + v + ", " + id + " % 7, 's" + v + "')";
    case 1: return "UPDATE t SET a = a + 1, b = b - 1 WHERE id = " + id;
    case 2: return "DELETE FROM t WHERE id = " + id;
    default: return "UPDATE t SET s = s || 'x' WHERE a = " + v;
  }
}

std::string random_schema_change(test::RandomValues& random) {
  static const char* kChanges[] = {"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7",
                                   "ALTER TABLE t DROP COLUMN c",
                                   "CREATE INDEX t_a ON t(a)",
                                   "DROP INDEX t_a",
                                   "DROP INDEX t_b",
                                   "CREATE INDEX t_b ON t(b)"};
  return kChanges[random.below(std::size(kChanges))];
}

// Two connections on one database take turns. Every read runs a cached text
// and then the same query as a text never seen before (a comment numbers it),
// whose plan has no result yet; the two answers must agree. Writes, schema
// changes and rollbacks (of transactions and of savepoints, DDL included)
// come from either connection, inside and outside explicit transactions.
TEST(ResultCacheSlot, CachedAnswersAgreeWithFreshOnesAcrossChanges) {
  const std::uint64_t seed = test::test_seed("ResultCacheSlot.CachedAnswersAgreeWithFreshOnesAcrossChanges");
  test::RandomValues random(seed);
  auto db = test::memory_database();
  std::vector<Connection> connections;
  for (int i = 0; i < 2; ++i) {
    auto c = Connection::open(db);
    ASSERT_TRUE(c.has_value());
    connections.push_back(std::move(*c));
  }
  for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)",
                          "CREATE INDEX t_b ON t(b)"}) {
    ASSERT_TRUE(connections[0].execute(sql).has_value()) << sql;
  }
  for (int id = 0; id < 30; id += 2) {
    ASSERT_TRUE(connections[0]
                    .execute("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id % 5) + ", " +
                             std::to_string(id % 7) + ", 'r')")
                    .has_value());
  }
  std::vector<int> depth(2, 0);  // 0: autocommit, 1: in a transaction, 2: and a savepoint
  std::size_t hits = 0;
  std::uint64_t fresh = 0;
  for (int step = 0; step < 1500 && !testing::Test::HasFailure(); ++step) {
    const std::size_t who = random.below(2);
    Connection& c = connections[who];
    const std::size_t pick = random.below(100);
    std::string sql;
    if (pick < 10) {
      sql = random_write(random);
    } else if (pick < 14) {
      sql = random_schema_change(random);
    } else if (pick < 20) {
      static const char* kOpen[] = {"BEGIN", "SAVEPOINT s"};
      static const char* kClose[] = {"COMMIT", "ROLLBACK"};
      static const char* kSavepoint[] = {"ROLLBACK TO s", "RELEASE s"};
      if (depth[who] < 2 && random.below(2) == 0) {
        sql = kOpen[depth[who]];
        ++depth[who];
      } else if (depth[who] == 2) {
        sql = kSavepoint[random.below(2)];
        if (sql == "RELEASE s") --depth[who];
      } else if (depth[who] == 1) {
        sql = kClose[random.below(2)];
        depth[who] = 0;
      } else {
        continue;
      }
    }
    if (!sql.empty()) {
      const auto r = c.execute(sql);
      // A statement the other connection's open transaction blocks fails
      // and changes nothing; a transaction that failed to open is not open.
      if (!r && (sql == "BEGIN" || sql == "SAVEPOINT s")) --depth[who];
      continue;
    }
    const char* query = kQueries[random.below(std::size(kQueries))];
    const std::vector<Value> parameters{Value::integer(static_cast<std::int64_t>(random.below(8)) * 4 - 2)};
    auto reads = txn::read_counters::register_scope(db->manager());
    const auto cached = c.execute_params(query, parameters);
    if (cached && reads.value() == 0) ++hits;
    const std::string once_more = std::string(query) + " /* " + std::to_string(++fresh) + " */";
    EXPECT_EQ(shown(cached), shown(c.execute_params(once_more, parameters)))
        << query << " with " << parameters[0].as_integer() << " on connection " << who << " (seed " << seed
        << ", step " << step << ")";
  }
  EXPECT_GT(hits, 50u) << "the reads rarely reached the result cache";
}

}  // namespace
}  // namespace roz::sql
