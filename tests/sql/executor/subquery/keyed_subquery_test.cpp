// Keyed EXISTS / IN against the per-row path: random tables with NULLs,
// duplicate keys, a NOCASE column and REAL keys, every query run both ways
// through a connection and compared value for value (errors included).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/executor/subquery/keyed_cell_scan.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

class KeyedSubqueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = roz::test::memory_database();
    auto opened = Connection::open(db_);
    ASSERT_TRUE(opened.has_value());
    connection_.emplace(std::move(*opened));
  }
  void TearDown() override { set_keyed_subqueries(true); }

  void exec(const std::string& sql) {
    auto r = connection_->execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  std::string run(const std::string& sql, bool keyed) {
    set_keyed_subqueries(keyed);
    // Different texts, so that neither run is answered from the other's
    // cached result.
    auto r = connection_->execute(sql + (keyed ? " /* keyed */" : " /* per row */"));
    set_keyed_subqueries(true);
    if (!r) return "ERROR " + r.error().message();
    const QueryResult result = take_rows(std::move(*r));
    std::string out;
    for (const std::string& name : result.columns) out += name + ";";
    out += "\n";
    for (const Row& row : result.rows) {
      for (const Value& v : row) out += (v.is_null() ? std::string("NULL") : format_value(v)) + "|";
      out += "\n";
    }
    return out;
  }

  std::shared_ptr<core::Database> db_;
  std::optional<Connection> connection_;
};

TEST_F(KeyedSubqueryTest, AgreesWithPerRowEvaluation) {
  std::mt19937_64 rng(roz::test::storage_seed("KeyedSubqueryTest.AgreesWithPerRowEvaluation"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto maybe_null = [&](const std::string& v) { return pick(5) == 0 ? std::string("NULL") : v; };
  const std::vector<std::string> texts = {"'a'", "'A'", "'b'", "'b '", "'B'"};
  const std::vector<std::string> reals = {"0.0", "1.0", "1.5", "2.0"};
  // Each query, and whether every subquery of it reads its table once.
  const std::vector<std::pair<std::string, bool>> queries = {
      {"SELECT id FROM o WHERE x IN (SELECT v FROM i WHERE i.k = o.k) ORDER BY id", true},
      {"SELECT id FROM o WHERE x NOT IN (SELECT v FROM i WHERE i.k = o.k) ORDER BY id", true},
      {"SELECT id, x IN (SELECT v FROM i WHERE o.k = i.k AND i.v <> 2), "
       "x NOT IN (SELECT v FROM i WHERE i.k = o.k AND i.v < 3) FROM o ORDER BY id",
       true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.s = o.s AND i.k = o.k) ORDER BY id", true},
      {"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE o.s = i.s) ORDER BY id", true},
      {"SELECT id FROM o WHERE x NOT IN (SELECT kr FROM i WHERE i.kr = o.k) ORDER BY id", true},
      {"SELECT id FROM o WHERE s IN (SELECT s FROM i WHERE i.k = o.k) ORDER BY id", true},
      {"SELECT id, s NOT IN (SELECT s FROM i WHERE i.k = o.k), s IN (SELECT s FROM i WHERE i.k = o.x) FROM o "
       "ORDER BY id",
       true},
      {"SELECT k, count(*) FROM o WHERE EXISTS (SELECT * FROM i WHERE i.v = o.x) GROUP BY k ORDER BY k", true},
      {"SELECT id FROM o WHERE x IN (SELECT v FROM i WHERE i.k = o.k) OR NOT EXISTS (SELECT 1 FROM i WHERE i.v = o.x) "
       "ORDER BY id",
       true},
      {"SELECT o.id, p.id FROM o JOIN o AS p ON o.k = p.x WHERE p.s IN (SELECT s FROM i WHERE i.k = o.x) "
       "ORDER BY 1, 2",
       true},
      {"SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k), (SELECT count(*) FROM i WHERE o.k = i.k AND i.v > 1) "
       "FROM o ORDER BY id",
       true},
      {"SELECT id, (SELECT v FROM i WHERE i.id = o.id), (SELECT sum(v) + 1 FROM i WHERE i.kr = o.k) FROM o "
       "ORDER BY id",
       true},
      {"SELECT id, (SELECT v FROM i WHERE i.k = o.k AND i.v > 2) FROM o ORDER BY id", true},
      // NOCASE keys: a row whose key meets two groups runs the subquery itself.
      {"SELECT id, (SELECT min(v) FROM i WHERE o.s = i.s), (SELECT max(i.s) FROM i WHERE i.s = o.s) FROM o "
       "ORDER BY id",
       false},
      {"SELECT x, count(*) FROM o WHERE (SELECT count(*) FROM i WHERE i.k = o.k) > 1 GROUP BY x ORDER BY x", true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k AND i.v > o.x) ORDER BY id", true},
      {"SELECT id, NOT EXISTS (SELECT 1 FROM i WHERE i.k = o.k AND (i.s = o.s OR i.v = o.x)) FROM o ORDER BY id",
       true},
      // Keyed conjuncts beside other conjuncts, read from the stored cells.
      {"SELECT * FROM o WHERE x > 1 AND o.x IN (SELECT v FROM i WHERE i.k = o.k) AND NOT EXISTS "
       "(SELECT 1 FROM i WHERE i.s = o.s AND i.v < o.id) ORDER BY id",
       true},
      {"SELECT p.id, p.s FROM o AS p WHERE x + 1 NOT IN (SELECT v FROM i WHERE i.k = p.k) AND "
       "s IN (SELECT s FROM i WHERE i.v = p.x) ORDER BY 1",
       true},
      {"SELECT count(*), sum(x) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.kr = o.x) AND "
       "(SELECT max(v) FROM i WHERE i.k = o.k) > 1",
       true},
      // COUNT(*) alone: the accepted rows are counted, not kept, unless a
      // conjunct is left for the pipeline.
      {"SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k AND i.v > o.x)", true},
      {"SELECT count(*) AS n FROM o WHERE id > 3 AND x NOT IN (SELECT v FROM i WHERE i.k = o.k)", true},
      {"SELECT COUNT(*) FROM o WHERE s > 'a' AND NOT EXISTS (SELECT 1 FROM i WHERE o.s = i.s)", true},
      {"SELECT count(*) FROM o WHERE (SELECT v FROM i WHERE i.k = o.k) > 0 OR x IN (SELECT v FROM i WHERE i.kr = o.k)",
       true},
      {"SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.kr = o.x) LIMIT 1 OFFSET 1", true},
      {"SELECT id FROM o WHERE x < (SELECT max(v) FROM i WHERE i.k = o.k) AND "
       "NOT (s IN (SELECT s FROM i WHERE i.k = o.x)) ORDER BY id",
       true},
      {"SELECT id, x FROM o WHERE COALESCE((SELECT v FROM i WHERE i.id = o.id), -1) <= o.x ORDER BY id", true},
      {"SELECT id FROM o WHERE (SELECT v FROM i WHERE i.k = o.k) > 0 ORDER BY id", true},
      // No key: the conjuncts without subqueries choose the read.
      {"SELECT id, x FROM o WHERE id < 12 AND x >= (SELECT count(*) FROM i WHERE i.v < o.x) ORDER BY id", false},
      // Views read once, seen as tables of their result columns.
      {"SELECT id, EXISTS (SELECT 1 FROM iv WHERE iv.k = o.k), x IN (SELECT w FROM iv WHERE iv.k = o.x) FROM o "
       "ORDER BY id",
       true},
      {"SELECT id, (SELECT max(w) FROM iv WHERE iv.k = o.k) FROM o ORDER BY id", true},
      {"SELECT id FROM i WHERE NOT EXISTS (SELECT 1 FROM ivn WHERE ivn.s = i.s AND ivn.k <> i.k) AND "
       "s IN (SELECT s FROM ivn AS n WHERE n.k = i.v) ORDER BY id",
       true},
      // A composite key, a VIRTUAL column and a DEFAULT for rows older than
      // their column: the keyed columns come from decode plans.
      {"SELECT * FROM w WHERE EXISTS (SELECT 1 FROM i WHERE i.v = w.g) ORDER BY a, b", true},
      {"SELECT a, b, d FROM w WHERE d NOT IN (SELECT v FROM i WHERE i.k = w.b) AND "
       "EXISTS (SELECT 1 FROM i WHERE i.k = w.a AND i.v <> w.g) ORDER BY a, b",
       true},
      {"SELECT b, count(*) FROM w WHERE g IN (SELECT v FROM i WHERE i.k = w.d) GROUP BY b ORDER BY b", true},
      // Plain EXISTS on one key, which an index on i.k answers by seeks for
      // the first rows (every other round), then by the keyed read.
      {"SELECT id, EXISTS (SELECT 1 FROM i WHERE i.k = o.k), NOT EXISTS (SELECT * FROM i WHERE o.x = i.k) FROM o "
       "ORDER BY id",
       true},
      {"SELECT id FROM o WHERE id < 5 AND EXISTS (SELECT 1 FROM i AS j WHERE j.k = o.x) OR "
       "NOT EXISTS (SELECT 1 FROM i WHERE i.k = o.id) ORDER BY id",
       true},
      // IN and scalar subqueries on one key, which the index answers by
      // seeks: aggregates over no rows, NULLs, duplicates, TEXT under
      // NOCASE, a REAL column, a unique index, DEFAULTs of old rows and a
      // VIRTUAL column, and errors met on a few rows only.
      {"SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k), (SELECT sum(v) FROM i WHERE i.k = o.x) FROM o "
       "ORDER BY id",
       true},
      {"SELECT id, (SELECT avg(kr) FROM i WHERE o.k = i.k), (SELECT min(s) FROM i WHERE i.k = o.x) FROM o ORDER BY id",
       true},
      {"SELECT id, s IN (SELECT s COLLATE NOCASE FROM i WHERE i.k = o.x), x NOT IN (SELECT kr FROM i WHERE "
       "i.k = o.k) FROM o ORDER BY id",
       true},
      {"SELECT id, (SELECT v + 1 FROM i WHERE i.k = o.x) FROM o ORDER BY id", true},
      {"SELECT id, (SELECT sum(v * 4611686018427387904) FROM i WHERE i.k = o.k) FROM o WHERE o.id < 4 ORDER BY id",
       true},
      {"SELECT id, (SELECT max(v) FROM u WHERE u.k = o.k), x IN (SELECT v FROM u WHERE u.k = o.x) FROM o "
       "ORDER BY id",
       true},
      {"SELECT id, x IN (SELECT d FROM w WHERE w.k = o.k), k NOT IN (SELECT g FROM w WHERE w.k = o.x) FROM o "
       "ORDER BY id",
       true},
      {"SELECT id, (SELECT count(*) FROM w WHERE w.k = o.k), (SELECT max(g) + sum(d) FROM w WHERE w.k = o.x) "
       "FROM o ORDER BY id",
       true},
      // Over a primary-key range only the range's stored rows are read.
      {"SELECT id FROM o WHERE id > 3 AND id < 15 AND EXISTS (SELECT 1 FROM i WHERE i.k = o.k) ORDER BY id", true},
      {"SELECT count(*), min(id) FROM o WHERE id >= 5 AND x IN (SELECT v FROM i WHERE i.k = o.k)", true},
      // A range that leaves a conjunct to test on its rows.
      {"SELECT id FROM o WHERE id >= 2 AND x > 1 AND id < 20 AND EXISTS (SELECT 1 FROM i WHERE i.k = o.k) "
       "ORDER BY id",
       true},
      // A group the outer rows never reach overflows its sum: that error
      // must not surface.
      {"SELECT id, (SELECT sum(hi) FROM ivb WHERE ivb.v = o.k) FROM o WHERE o.k < 2 ORDER BY id", true},
      // INTEGER inner keys met by probes of other kinds (REAL equal to an
      // integer or not, TEXT), also within one statement, and at the ends
      // of the integer range.
      {"SELECT p.id, EXISTS (SELECT 1 FROM i WHERE i.k = p.km), p.x IN (SELECT v FROM i WHERE i.k = p.km) "
       "FROM (SELECT id, x, CASE WHEN id % 3 = 0 THEN k WHEN id % 3 = 1 THEN k * 1.0 ELSE k + 0.5 END AS km "
       "FROM o) AS p ORDER BY p.id",
       true},
      {"SELECT p.id, (SELECT max(v) FROM i WHERE i.k = p.km) FROM (SELECT id, CASE WHEN id % 2 = 0 THEN k "
       "ELSE k * 1.0 END AS km FROM o) AS p ORDER BY p.id",
       true},
      {"SELECT p.id, NOT EXISTS (SELECT 1 FROM i WHERE i.k = p.kt) FROM (SELECT id, CAST(k AS TEXT) AS kt FROM o) "
       "AS p ORDER BY p.id",
       true},
      {"SELECT p.id, EXISTS (SELECT 1 FROM ivb WHERE ivb.lo = p.lo), p.x IN (SELECT v FROM ivb WHERE ivb.hi = p.hi) "
       "FROM (SELECT id, x, k - 9223372036854775807 - 1 AS lo, 9223372036854775807 - k AS hi FROM o) AS p "
       "ORDER BY p.id",
       true},
  };
  const int rounds = roz::test::rounds(12);
  for (int round = 0; round < rounds; ++round) {
    exec("DROP VIEW IF EXISTS iv");
    exec("DROP VIEW IF EXISTS ivn");
    exec("DROP VIEW IF EXISTS ivb");
    exec("DROP TABLE IF EXISTS o");
    exec("DROP TABLE IF EXISTS i");
    exec("DROP TABLE IF EXISTS w");
    exec("DROP TABLE IF EXISTS u");
    exec("CREATE TABLE w (a INTEGER, b INTEGER, k INTEGER, g INTEGER GENERATED ALWAYS AS (k * 2) VIRTUAL, "
         "PRIMARY KEY (a, b))");
    exec("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, s TEXT COLLATE NOCASE)");
    exec("CREATE TABLE i (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, s TEXT, kr REAL)");
    for (const char* table : {"o", "i"}) {
      const int rows = pick(25);
      for (int r = 0; r < rows; ++r) {
        const std::string key = maybe_null(std::to_string(pick(4)));
        const std::string value = maybe_null(std::to_string(pick(5)));
        const std::string text = maybe_null(texts[pick(5)]);
        std::string sql = std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(r) + ", " + key + ", " +
                          value + ", " + text;
        if (std::string(table) == "i") sql += ", " + maybe_null(reals[pick(4)]);
        exec(sql + ")");
      }
    }
    exec("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, v INTEGER)");
    for (int r = 0, rows = pick(8); r < rows; ++r) {
      exec("INSERT INTO u VALUES (" + std::to_string(r) + ", " + maybe_null(std::to_string(r)) + ", " +
           maybe_null(std::to_string(pick(5))) + ")");
    }
    // Every other round an index leading with i.k (alone or before i.v)
    // answers the first rows by seeks.
    if (round % 4 == 1) exec("CREATE INDEX i_k ON i (k)");
    if (round % 4 == 3) exec("CREATE INDEX i_kv ON i (k, v)");
    exec("CREATE VIEW iv AS SELECT k, v * 2 AS w FROM i WHERE v IS NULL OR v < 4");
    exec("CREATE VIEW ivn AS SELECT s COLLATE NOCASE AS s, k FROM i");
    exec("CREATE VIEW ivb AS SELECT k - 9223372036854775807 - 1 AS lo, 9223372036854775807 - k AS hi, v FROM i");
    const int old_rows = pick(12);
    for (int r = 0; r < old_rows; ++r) {
      exec("INSERT INTO w (a, b, k) VALUES (" + std::to_string(pick(4)) + ", " + std::to_string(r) + ", " +
           maybe_null(std::to_string(pick(3))) + ")");
    }
    exec("ALTER TABLE w ADD COLUMN d INTEGER DEFAULT 3");
    if (round % 2 == 1) exec("CREATE INDEX w_k ON w (k)");
    const int new_rows = pick(12);
    for (int r = 0; r < new_rows; ++r) {
      exec("INSERT INTO w (a, b, k, d) VALUES (" + std::to_string(pick(4)) + ", " + std::to_string(100 + r) + ", " +
           maybe_null(std::to_string(pick(3))) + ", " + maybe_null(std::to_string(pick(5))) + ")");
    }
    for (const auto& [sql, single_read] : queries) {
      const std::uint64_t before = subquery_run_count();
      const std::string keyed = run(sql, true);
      const std::uint64_t keyed_runs = subquery_run_count() - before;
      const std::string per_row = run(sql, false);
      EXPECT_EQ(keyed, per_row) << "round " << round << ": " << sql;
      if (single_read) {
        EXPECT_LE(keyed_runs, 2u) << sql;
      }
    }
  }
}

TEST_F(KeyedSubqueryTest, RunsOncePerDistinctKeyPerRowAndOnceKeyed) {
  exec("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER)");
  exec("CREATE TABLE i (id INTEGER PRIMARY KEY, k INTEGER)");
  std::string values;
  for (int r = 0; r < 1000; ++r) values += (r ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(r % 10) + ")";
  exec("INSERT INTO o VALUES " + values);
  exec("INSERT INTO i VALUES (1, 3), (2, 3), (3, 7)");
  // Keyed, the rows without a match are never decoded beyond their key,
  // and a bare COUNT(*) decodes none of the rows it counts either.
  const std::vector<std::tuple<std::string, std::string, std::uint64_t>> cases = {
      {"SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k)", "COUNT(*);\n200|\n", 0},
      {"SELECT count(*), max(id) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k)",
       "COUNT(*);MAX(id);\n200|997|\n", 200},
  };
  for (const auto& [sql, expected, completed_keyed] : cases) {
    for (bool keyed : {false, true}) {
      const std::uint64_t before = subquery_run_count();
      const std::uint64_t completed = keyed_cell_rows_completed();
      EXPECT_EQ(run(sql, keyed), expected) << sql;
      EXPECT_EQ(subquery_run_count() - before, keyed ? 1u : 10u) << sql;
      EXPECT_EQ(keyed_cell_rows_completed() - completed, keyed ? completed_keyed : 0u) << sql;
    }
  }
}

// With an index on the inner key, a subquery reached for fewer outer rows
// than its seeks allow (a thirty-second of the inner rows, here 31) is
// answered by seeks and its table never read; reached for more, it reads
// the table once after its seeks.
TEST_F(KeyedSubqueryTest, SeeksTheIndexForFewOuterRows) {
  exec("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
  exec("CREATE TABLE i (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)");
  std::string values;
  for (int r = 0; r < 100; ++r) {
    values += (r ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(r % 70) + ", " + std::to_string(r % 7) + ")";
  }
  exec("INSERT INTO o VALUES " + values);
  values.clear();
  for (int r = 0; r < 1000; ++r) {
    values += (r ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(r % 50) + ", " + std::to_string(r % 9) + ")";
  }
  exec("INSERT INTO i VALUES " + values);
  exec("CREATE INDEX i_k ON i (k)");
  const std::vector<std::string> subqueries = {
      "EXISTS (SELECT 1 FROM i WHERE i.k = o.k)",
      "x IN (SELECT v FROM i WHERE i.k = o.k)",
      "(SELECT max(v) FROM i WHERE i.k = o.k)",
  };
  for (const std::string& subquery : subqueries) {
    for (int outer_rows : {10, 100}) {
      const std::string sql =
          "SELECT id, " + subquery + " FROM o WHERE id < " + std::to_string(outer_rows) + " ORDER BY id";
      const std::uint64_t before = subquery_run_count();
      const std::string keyed = run(sql, true);
      EXPECT_EQ(subquery_run_count() - before, outer_rows < 31 ? 0u : 1u) << sql;
      EXPECT_EQ(keyed, run(sql, false)) << sql;
    }
  }
}

// Seeks over an index of many leaves, against the per-row path: keys whose
// entries fill several leaves, absent keys between, below and beyond the
// stored ones, negative keys and keys of every encoded width, rows deleted
// again, a unique index beside; the outer rows meet the keys in ascending,
// descending, random and repeating order, and are few enough that every
// one is answered by a seek (no subquery runs).
TEST_F(KeyedSubqueryTest, SeeksOverManyLeavesAgreeWithPerRowEvaluation) {
  std::mt19937_64 rng(roz::test::storage_seed("KeyedSubqueryTest.SeeksOverManyLeavesAgreeWithPerRowEvaluation"));
  auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  const std::vector<std::string> queries = {
      "SELECT id, EXISTS (SELECT 1 FROM i WHERE i.k = o.k), NOT EXISTS (SELECT * FROM i WHERE o.x = i.k) FROM o "
      "ORDER BY id",
      "SELECT count(*), sum(id) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k)",
      "SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k)",
      "SELECT count(*) FROM o WHERE id >= 3 AND NOT EXISTS (SELECT 1 FROM u WHERE u.k = o.x)",
      "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.k = o.k) ORDER BY id",
      "SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k), (SELECT count(*) FROM i WHERE o.x = i.k) FROM o ORDER BY id",
      "SELECT id, (SELECT sum(v) FROM i WHERE i.k = o.k), (SELECT min(v) FROM u WHERE u.k = o.x) FROM o ORDER BY id",
      "SELECT id, x IN (SELECT v FROM i WHERE i.k = o.k), x NOT IN (SELECT v FROM i WHERE i.k = o.x) FROM o "
      "ORDER BY id",
      // Rows stored in overflow chains among inline ones.
      "SELECT id, (SELECT max(length(b) * 10 + v) FROM i WHERE i.k = o.k) FROM o ORDER BY id",
      // Errors: more than one row, and a sum that overflows on large groups.
      "SELECT id, (SELECT v FROM i WHERE i.k = o.k) FROM o ORDER BY id",
      "SELECT id, (SELECT sum(v * 288230376151711744) FROM i WHERE i.k = o.k) FROM o ORDER BY id",
  };
  // Keys of every encoded width and sign, and the ends of the range.
  const std::vector<std::int64_t> bases = {0, -300, 1 << 20, std::int64_t{1} << 40, -(std::int64_t{1} << 50),
                                           INT64_MAX - 3 * 1499, INT64_MIN};
  auto literal = [](std::int64_t k) {
    return k == INT64_MIN ? std::string("(-9223372036854775807 - 1)") : std::to_string(k);
  };
  for (int round = 0; round < roz::test::rounds(10); ++round) {
    exec("DROP TABLE IF EXISTS o");
    exec("DROP TABLE IF EXISTS i");
    exec("DROP TABLE IF EXISTS u");
    exec("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
    // Long primary keys make long index entries, so that the index has a
    // level of branches below its root (with fewer rows, and fewer outer
    // rows for the seeks they allow).
    const bool long_keys = round % 5 == 3;
    exec(std::string("CREATE TABLE i (id ") + (long_keys ? "TEXT" : "INTEGER") +
         " PRIMARY KEY, k INTEGER, v INTEGER, b TEXT)");
    exec("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, v INTEGER)");
    // Light keys of one to a few entries, so that leaves often begin or end
    // a key's entries, and heavy ones (the first, a middle and the last)
    // whose entries fill several leaves.
    constexpr int kKeys = 1500;
    std::vector<std::int64_t> keys;
    const std::int64_t base = bases[round % bases.size()];
    for (int j = 0; j < kKeys; ++j) keys.push_back(base + 3 * j);
    const std::int64_t heavy[] = {keys.front(), keys[kKeys / 2], keys.back()};
    const int rows = long_keys ? 2000 + static_cast<int>(pick(1000)) : 6000 + static_cast<int>(pick(3000));
    std::string values;
    std::vector<std::int64_t> stored;
    for (int r = 0; r < rows; ++r) {
      const std::int64_t k = pick(3) == 0 ? heavy[pick(3)] : keys[pick(kKeys)];
      stored.push_back(k);
      const std::string id = long_keys ? "'" + std::string(300, 'p') + std::to_string(r) + "'" : std::to_string(r);
      values += (r ? ", (" : "(") + id + ", " + (pick(50) == 0 ? "NULL" : literal(k)) + ", " +
                (pick(20) == 0 ? "NULL" : std::to_string(pick(10))) + ", " +
                (pick(40) == 0 ? "'" + std::string(9000 + pick(100), 'b') + "'" : "'b'") + ")";
    }
    exec("INSERT INTO i VALUES " + values);
    // Every other key once, and keys no probe meets, enough for the seeks.
    values.clear();
    for (int j = 0; j < 5000; ++j) {
      if (j < kKeys && j % 2 == 1) continue;
      const std::int64_t k = j < kKeys ? keys[j] : -(std::int64_t{1} << 60) + j;
      values += (j ? ", (" : "(") + std::to_string(j) + ", " + literal(k) + ", " + std::to_string(pick(10)) + ")";
    }
    exec("INSERT INTO u VALUES " + values);
    exec(round % 2 == 0 ? "CREATE INDEX i_k ON i (k)" : "CREATE INDEX i_kv ON i (k, v)");
    // Rows deleted again, leaving thinner leaves and a heavy key gone.
    if (round % 3 == 1) exec("DELETE FROM i WHERE v = 2 OR k = " + literal(heavy[1]));
    // Outer keys: stored ones, and absent ones around them (between, one
    // below the first, one past the last).
    const int outer = 16 + static_cast<int>(pick(long_keys ? 44 : 110));
    std::vector<std::int64_t> probes;
    for (int r = 0; r < outer; ++r) {
      const std::int64_t k = pick(4) == 0 ? heavy[pick(3)] : keys[pick(kKeys)];
      const int shift = static_cast<int>(pick(4));
      probes.push_back(shift == 1 && k < INT64_MAX ? k + 1 : shift == 2 && k > INT64_MIN ? k - 1 : k);
    }
    switch (round % 4) {
      case 0: std::sort(probes.begin(), probes.end()); break;
      case 1: std::sort(probes.rbegin(), probes.rend()); break;
      case 2: std::fill(probes.begin() + outer / 2, probes.end(), probes.front()); break;
      default: break;
    }
    values.clear();
    for (int r = 0; r < outer; ++r) {
      values += (r ? ", (" : "(") + std::to_string(r) + ", " + (pick(20) == 0 ? "NULL" : literal(probes[r])) + ", " +
                literal(pick(2) == 0 ? probes[pick(outer)] : stored[pick(stored.size())]) + ")";
    }
    exec("INSERT INTO o VALUES " + values);
    for (const std::string& sql : queries) {
      const std::uint64_t before = subquery_run_count();
      const std::string keyed = run(sql, true);
      const std::uint64_t keyed_runs = subquery_run_count() - before;
      EXPECT_EQ(keyed, run(sql, false)) << "round " << round << ": " << sql;
      // Every outer row within the seeks: no subquery runs, no table read.
      EXPECT_EQ(keyed_runs, 0u) << "round " << round << ": " << sql;
    }
  }
}

// UPDATE and DELETE read the table as it was before the statement on both
// paths, also when the subquery reads the table being changed: the first
// round on fixed rows, where the keyed path's reads are counted, then
// random ones; the RETURNING rows and the table afterwards must agree.
TEST_F(KeyedSubqueryTest, WritesAgreeWithPerRowEvaluation) {
  std::mt19937_64 rng(roz::test::storage_seed("KeyedSubqueryTest.WritesAgreeWithPerRowEvaluation"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto maybe_null = [&](int n) { return pick(5) == 0 ? std::string("NULL") : std::to_string(pick(n)); };
  // Each statement, and the subquery runs of the keyed path on the fixed
  // rows (0: the statement is left to the per-row path).
  const std::vector<std::pair<std::string, std::uint64_t>> statements = {
      {"UPDATE t SET x = (SELECT sum(x) FROM t AS u WHERE u.k = t.k) RETURNING id, x", 1},
      {"UPDATE t SET x = x + 1 WHERE x IN (SELECT k FROM t AS u WHERE u.id = t.id + 1) RETURNING id", 0},
      {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM t AS u WHERE u.k = t.x) RETURNING id", 1},
      {"DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.k = t.k) RETURNING id, k", 1},
      {"DELETE FROM t WHERE x NOT IN (SELECT v FROM i WHERE i.k = t.k) AND k > 0 RETURNING id", 1},
      {"UPDATE t SET k = (SELECT max(v) FROM i WHERE i.k = t.k) WHERE EXISTS (SELECT 1 FROM i WHERE i.v = t.x) "
       "RETURNING id, k",
       2},
      {"UPDATE t SET x = x * 2 WHERE x > (SELECT avg(v) FROM i WHERE i.k = t.k) RETURNING id, x", 1},
      {"UPDATE t SET x = CASE WHEN k > 1 THEN (SELECT count(*) FROM i WHERE i.k = t.k) ELSE x END RETURNING id, x", 1},
      {"DELETE FROM t WHERE EXISTS (SELECT 1 FROM t AS u WHERE u.k = t.k AND u.x > t.x) RETURNING id", 1},
  };
  auto fill = [&](const std::vector<std::string>& rows) {
    exec("DROP TABLE IF EXISTS t");
    exec("DROP TABLE IF EXISTS i");
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
    exec("CREATE TABLE i (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)");
    for (const std::string& insert : rows) exec(insert);
  };
  const int rounds = 1 + roz::test::rounds(8);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> rows = {
        "INSERT INTO t VALUES (1, 1, 2), (2, 1, 3), (3, 2, 1), (4, 3, NULL), (5, NULL, 1), (6, 2, 2)",
        "INSERT INTO i VALUES (1, 1, 2), (2, 1, 5), (3, 2, 1), (4, NULL, 3)"};
    if (round > 0) {
      rows.clear();
      for (const char* table : {"t", "i"}) {
        for (int r = 0, n = 1 + pick(20); r < n; ++r) {
          rows.push_back(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(r) + ", " + maybe_null(4) +
                         ", " + maybe_null(6) + ")");
        }
      }
    }
    for (const auto& [statement, keyed_runs] : statements) {
      std::string returned[2];
      std::string contents[2];
      std::uint64_t runs[2];
      for (bool keyed : {false, true}) {
        fill(rows);
        const std::uint64_t before = subquery_run_count();
        returned[keyed] = run(statement, keyed);
        runs[keyed] = subquery_run_count() - before;
        contents[keyed] = run("SELECT * FROM t ORDER BY id", true);
      }
      EXPECT_EQ(returned[1], returned[0]) << "round " << round << ": " << statement;
      EXPECT_EQ(contents[1], contents[0]) << "round " << round << ": " << statement;
      if (round == 0 && keyed_runs != 0) {
        EXPECT_EQ(runs[1], keyed_runs) << statement;
        EXPECT_GT(runs[0], keyed_runs) << statement;
      }
    }
  }
}

}  // namespace
}  // namespace roz::sql
