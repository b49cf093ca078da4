// The literal-key path: what the recogniser rewrites and what it leaves to
// the general path, and random point statements through it answering (rows,
// counts, errors, stored rows) as the same texts on the general path.
#include "sql/connection/literal_where.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "support/catalog_fixture.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

TEST(LiteralWhere, Recognises) {
  struct Case {
    std::string sql;
    std::string rewritten;
    std::vector<std::int64_t> values;
  };
  const std::vector<Case> cases = {
      {"SELECT a, b FROM t WHERE id = 42", "SELECT a, b FROM t WHERE id = $1", {42}},
      {"update t set a = a + 1 where id=-7;; ", "update t set a = a + 1 where id=$1;; ", {-7}},
      {"DELETE FROM t WHERE k1 = 0 AND\n\tx.k2 = 9223372036854775807", "DELETE FROM t WHERE k1 = $1 AND\n\tx.k2 = $2",
       {0, 9223372036854775807}},
      {"SELECT (SELECT 1 FROM u WHERE u.id = 3) FROM t WHERE id = -9223372036854775807",
       "SELECT (SELECT 1 FROM u WHERE u.id = 3) FROM t WHERE id = $1", {-9223372036854775807}},
      {"SELECT where_x FROM t WHERE Where_y = 5 and z = 6", "SELECT where_x FROM t WHERE Where_y = $1 and z = $2",
       {5, 6}},
      {"UPDATE t SET b = b + 1 WHERE id >= 5 AND id < 105", "UPDATE t SET b = b + 1 WHERE id >= $1 AND id < $2",
       {5, 105}},
      {"DELETE FROM t WHERE id<=-3 AND id>-9 AND k = 1", "DELETE FROM t WHERE id<=$1 AND id>$2 AND k = $3",
       {-3, -9, 1}},
  };
  auto check = [](const Case& c, const LiteralWhere& m) {
    EXPECT_EQ(m.rewritten, c.rewritten);
    ASSERT_EQ(m.values.size(), c.values.size()) << c.sql;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_TRUE(test::identical(m.values[i], Value::integer(c.values[i]))) << c.sql << " #" << i;
    }
  };
  // The connection matches every text into one kept buffer: nothing of an
  // earlier text (longer, with more values, or no match) may show through.
  LiteralWhere kept;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[pass == 0 ? k : cases.size() - 1 - k];
      auto m = match_literal_where(c.sql);
      ASSERT_TRUE(m.has_value()) << c.sql;
      check(c, *m);
      ASSERT_TRUE(match_literal_where(c.sql, kept)) << c.sql;
      check(c, kept);
      EXPECT_FALSE(match_literal_where(c.sql + " LIMIT 1", kept)) << c.sql;
    }
  }
}

TEST(LiteralWhere, LeavesTheRestToTheGeneralPath) {
  for (const char* sql : {
           "SELECT a FROM t WHERE id = 9223372036854775808",
           "SELECT a FROM t WHERE id = -9223372036854775808",
           "SELECT a FROM t WHERE id = 007",
           "SELECT a FROM t WHERE id = 5.0",
           "SELECT a FROM t WHERE id = 5e3",
           "SELECT a FROM t WHERE id = 5x",
           "SELECT a FROM t WHERE id = - 5",
           "SELECT a FROM t WHERE id == 5",
           "SELECT a FROM t WHERE id => 5",
           "SELECT a FROM t WHERE id =< 5",
           "SELECT a FROM t WHERE id <> 5",
           "SELECT a FROM t WHERE id != 5",
           "SELECT a FROM t WHERE id <=> 5",
           "SELECT a FROM t WHERE id << 5",
           "SELECT a FROM t WHERE id >> 5",
           "SELECT a FROM t WHERE id BETWEEN 5 AND 6",
           "SELECT a FROM t WHERE id < 5 + 1",
           "SELECT a FROM t WHERE id = $1",
           "SELECT a FROM t WHERE id = 5 OR id = 6",
           "SELECT a FROM t WHERE id = 5 AND",
           "SELECT a FROM t WHERE id = 5 ORDER BY a",
           "SELECT a FROM t WHERE id = 5 LIMIT 1",
           "SELECT a FROM t WHERE 5 = id",
           "SELECT a FROM t WHERE (id = 5)",
           "SELECT a FROM t WHERE id = (5)",
           "SELECT a FROM t WHERE \"id\" = 5",
           "SELECT 'x' FROM t WHERE id = 5",
           "SELECT a FROM t -- c\nWHERE id = 5",
           "SELECT a FROM t /* c */ WHERE id = 5",
           "SELECT 1; SELECT a FROM t WHERE id = 5",
           "SELECT a FROM (SELECT a, id FROM t WHERE id = 5",
           "SELECT a FROM t",
           " SELECT a FROM t WHERE id = 5",
           "SELECTa FROM t WHERE id = 5",
           "EXPLAIN SELECT a FROM t WHERE id = 5",
           "DELETE FROM t WHERE id = 5 RETURNING a",
           "INSERT INTO t VALUES (1)",
           "WITH c AS (SELECT 1) SELECT a FROM t WHERE id = 5",
       }) {
    EXPECT_FALSE(match_literal_where(sql).has_value()) << sql;
  }
}

// The schema both databases get: keys of every kind the recogniser meets
// (integer, composite, text, real), a non-key integer column, a view, a
// CHECK and a NOT NULL that some writes break.
constexpr const char* kSchema[] = {
    "CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER NOT NULL CHECK (a < 40), b TEXT)",
    "CREATE TABLE t2 (k1 INTEGER, k2 INTEGER, v TEXT, PRIMARY KEY (k1, k2))",
    "CREATE TABLE t3 (name TEXT PRIMARY KEY, n INTEGER)",
    "CREATE TABLE t4 (id INTEGER PRIMARY KEY, r REAL)",
    "CREATE VIEW v1 AS SELECT id, a FROM t1 WHERE a > 2",
};

// Key texts: small values that collide, the ends of the range, and forms
// the recogniser refuses.
std::string random_key(test::RandomValues& random) {
  static const char* kOdd[] = {"9223372036854775807", "-9223372036854775807", "9223372036854775808",
                               "-9223372036854775808", "007", "5.0", "-0", "3.5", "0"};
  if (random.below(8) == 0) return kOdd[random.below(std::size(kOdd))];
  return std::to_string(static_cast<std::int64_t>(random.below(24)) - 4);
}

std::string random_statement(test::RandomValues& random) {
  static const char* kShapes[] = {
      "SELECT a, b FROM t1 WHERE id = #",
      "select * from t1 where ID = #;",
      "SELECT count(*), sum(a) FROM t1 WHERE a = #",
      "SELECT b FROM t1 AS x WHERE x.id = #",
      "SELECT v FROM t2 WHERE k1 = # AND k2 = #",
      "SELECT k2, v FROM t2 WHERE k1 = #",
      "SELECT n FROM t3 WHERE name = #",
      "SELECT r FROM t4 WHERE r = #",
      "SELECT a FROM v1 WHERE id = #",
      "SELECT a FROM nowhere WHERE id = #",
      "SELECT nothing FROM t1 WHERE id = #",
      "SELECT a FROM t1 WHERE nothing = #",
      "SELECT a FROM t1 WHERE b = #",
      "UPDATE t1 SET a = a + 1 WHERE id = #",
      "UPDATE t1 SET a = a + 1 WHERE id >= # AND id < #",
      "UPDATE t1 SET a = a - 2 WHERE id > # AND id <= # AND a >= #",
      "SELECT count(*), sum(a) FROM t1 WHERE id>#",
      "SELECT a FROM t1 WHERE a < # AND id >= #",
      "SELECT v FROM t2 WHERE k1 = # AND k2 <= #",
      "SELECT r FROM t4 WHERE r >= #",
      "UPDATE t4 SET r = r / 2 WHERE id < #",
      "DELETE FROM t1 WHERE id > # AND id < #",
      "UPDATE t1 SET a = a * 3037000500 WHERE id = #",
      "UPDATE t1 SET a = NULL WHERE id = #",
      "UPDATE t1 SET id = id + 1 WHERE id = #",
      "Update t1 Set b = b || 'z' Where a = #",
      "UPDATE t2 SET k2 = k2 + 1 WHERE k1 = # AND k2 = #",
      "UPDATE t3 SET n = n + 1 WHERE name = #",
      "UPDATE t4 SET r = r / 2 WHERE id = #",
      "DELETE FROM t1 WHERE id = #",
      "DELETE FROM t1 WHERE a = # AND id = #",
      "DELETE FROM t2 WHERE k1 = # AND k2 = #",
      "delete from t3 where name = #",
      "DELETE FROM t4 WHERE r = #",
      "INSERT INTO t1 VALUES (#, #, 'x')",
      "INSERT INTO t2 VALUES (#, #, 'y')",
      "INSERT INTO t3 VALUES ('#', #)",
      "INSERT INTO t4 VALUES (#, #)",
  };
  std::string shape = kShapes[random.below(std::size(kShapes))];
  std::string out;
  for (char c : shape) {
    if (c == '#') {
      out += random_key(random);
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe_result(const std::expected<ExecutionResult, SqlError>& r) {
  if (!r) return "error: " + r.error().message();
  if (const auto* affected = r->affected()) return "affected " + std::to_string(affected->count);
  std::string out;
  if (const QueryResult* rows = r->query_result()) {
    for (const std::string& column : rows->columns) out += column + "|";
    for (const Row& row : rows->rows) {
      out += "\n";
      for (const Value& v : row) out += test::describe(v) + " ";
    }
  }
  return out;
}

std::string stored_rows(Connection& c) {
  std::string out;
  for (const char* sql : {"SELECT * FROM t1 ORDER BY id", "SELECT * FROM t2 ORDER BY k1, k2",
                          "SELECT * FROM t3 ORDER BY name", "SELECT * FROM t4 ORDER BY id"}) {
    out += describe_result(c.execute_params(sql, {})) + "\n";
  }
  return out;
}

// Database `fast` runs each text as written, through the literal-key path
// where it applies; `general` runs the same text behind a leading space,
// which no literal path takes and the parser ignores. Runs go in and out of
// explicit transactions and savepoints, and a trigger that reads a
// parameter comes and goes (also through a second connection), which turns
// the parameterised form off for the whole schema.
TEST(LiteralWhere, RandomStatementsAnswerAsTheGeneralPath) {
  const std::uint64_t seed = test::test_seed("LiteralWhere.RandomStatementsAnswerAsTheGeneralPath");
  test::RandomValues random(seed);
  auto fast_db = test::memory_database();
  auto general_db = test::memory_database();
  auto fast = Connection::open(fast_db);
  auto general = Connection::open(general_db);
  auto other = Connection::open(fast_db);
  ASSERT_TRUE(fast.has_value() && general.has_value() && other.has_value());
  auto both = [&](const std::string& sql) {
    auto a = fast->execute(sql);
    auto b = general->execute(" " + sql);
    const std::string left = describe_result(a);
    EXPECT_EQ(left, describe_result(b)) << sql << " (seed " << seed << ")";
    return a.has_value();
  };
  for (const char* sql : kSchema) ASSERT_TRUE(both(sql)) << sql;
  std::size_t recognised = 0;
  bool in_transaction = false;
  bool trigger = false;
  for (int step = 0; step < 1500 && !testing::Test::HasFailure(); ++step) {
    const std::size_t pick = random.below(100);
    if (pick < 4) {
      both(in_transaction ? (random.below(2) == 0 ? "COMMIT" : "ROLLBACK") : "BEGIN");
      in_transaction = !in_transaction;
      continue;
    }
    if (pick < 7 && in_transaction) {
      static const char* kSavepoints[] = {"SAVEPOINT s", "ROLLBACK TO s", "RELEASE s"};
      both(kSavepoints[random.below(std::size(kSavepoints))]);
      continue;
    }
    if (pick < 9 && !in_transaction) {
      // The body reads $1: bound by the parameterised form, unbound (an
      // error) in the text as written. Half the time another connection
      // makes the change, which `fast` sees only when its next statement
      // refreshes the schema.
      const std::string ddl = trigger ? "DROP TRIGGER bump"
                                      : "CREATE TRIGGER bump AFTER UPDATE ON t1 FOR EACH ROW BEGIN "
                                        "UPDATE t4 SET r = $1; END";
      if (random.below(2) == 0) {
        both(ddl);
      } else {
        EXPECT_EQ(describe_result(other->execute(ddl)), describe_result(general->execute(ddl))) << ddl;
        both("UPDATE t1 SET a = a + 1 WHERE id = " + random_key(random));
      }
      trigger = !trigger;
      continue;
    }
    const std::string sql = random_statement(random);
    if (match_literal_where(sql)) ++recognised;
    both(sql);
    if (step % 50 == 0) {
      EXPECT_EQ(stored_rows(*fast), stored_rows(*general)) << "after step " << step << " (seed " << seed << ")";
    }
  }
  if (in_transaction) both("COMMIT");
  both("DROP TRIGGER IF EXISTS bump");
  EXPECT_EQ(stored_rows(*fast), stored_rows(*general)) << "seed " << seed;
  EXPECT_GT(recognised, 500u) << "the random texts rarely reached the literal-key path";
  // The comparison means something only if the parameterised form ran.
  both("SELECT a, b FROM t1 WHERE id = 123456789");
  auto& cache = const_cast<StatementCache&>(fast->state().statement_cache);
  const CacheEntry* entry = cache.find("SELECT a, b FROM t1 WHERE id = $1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->literal_form, LiteralForm::Allowed);
  EXPECT_FALSE(cache.contains("SELECT a, b FROM t1 WHERE id = 123456789"));
}

}  // namespace
}  // namespace roz::sql
