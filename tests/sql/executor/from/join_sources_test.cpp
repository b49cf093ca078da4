// Joins that read only the columns a statement needs against joins that
// read and keep whole rows: random tables with NULLs, a NOCASE column, REAL
// keys, a VIRTUAL column whose input is read only through it, a column added
// with a DEFAULT after rows were stored, a composite key, a CTE and a view as
// sources, indexes of one and two columns; and joined tables read per left
// row by their primary key or an index against tables read whole; every query run both ways, committed and inside a write
// transaction with changes of its own, compared value for value (errors
// included).
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/executor/from/join_sources.h"
#include "sql/frontend/parse_statement.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

// What a statement over a(id, k, s) JOIN b(id, a_id, v) reads; none where
// it must read whole rows.
TEST(JoinColumnNeeds, ReadsWhatTheStatementNames) {
  std::vector<ColumnDef> combined;
  for (const char* name : {"a.id", "a.k", "a.s", "b.id", "b.a_id", "b.v"}) {
    ColumnDef column;
    column.name = name;
    combined.push_back(std::move(column));
  }
  const std::size_t widths[] = {3, 3};
  struct Case {
    const char* sql;
    std::optional<std::vector<std::vector<std::size_t>>> sources;
    std::vector<std::size_t> output;
  };
  const Case cases[] = {
      {"SELECT a.s FROM a JOIN b ON a.id = b.a_id WHERE b.v > 1", {{{0, 2}, {1, 2}}}, {2, 5}},
      {"SELECT count(*) FROM a JOIN b ON a.k = b.v", {{{1}, {2}}}, {}},
      {"SELECT k, sum(a_id) FROM a LEFT JOIN b ON true GROUP BY k ORDER BY v", {{{1}, {1, 2}}}, {1, 4, 5}},
      {"SELECT * FROM a JOIN b ON a.id = b.id", std::nullopt, {}},
      {"SELECT id FROM a JOIN b ON a.id = b.id", std::nullopt, {}},
      {"SELECT a.k FROM a JOIN b ON a.id = b.id WHERE id > 1", std::nullopt, {}},
      {"SELECT a.k AS n FROM a JOIN b ON a.id = b.id ORDER BY n", {{{0, 1}, {0}}}, {1}},
      {"SELECT a.k FROM a JOIN b ON a.id = b.nope", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto statement = parse_statement(c.sql, false);
    ASSERT_TRUE(statement.has_value()) << c.sql << ": " << statement.error().message();
    const auto& select = statement->as<SelectQuery>().body.as<SelectStmt>();
    const std::optional<JoinColumnNeeds> needs = join_referenced_columns(select, combined, widths);
    ASSERT_EQ(needs.has_value(), c.sources.has_value()) << c.sql;
    if (!needs) continue;
    EXPECT_EQ(needs->source_columns, *c.sources) << c.sql;
    EXPECT_EQ(needs->output_positions, c.output) << c.sql;
  }
}

class JoinNarrowingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = roz::test::memory_database();
    auto opened = Connection::open(db_);
    ASSERT_TRUE(opened.has_value());
    connection_.emplace(std::move(*opened));
  }
  void TearDown() override {
    set_join_narrowing(true);
    set_keyed_join_reads(KeyedJoinReads::WhenSmall);
  }

  void exec(const std::string& sql) {
    auto r = connection_->execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  std::string run(const std::string& sql, bool narrowed, KeyedJoinReads keyed = KeyedJoinReads::Never) {
    set_join_narrowing(narrowed);
    set_keyed_join_reads(keyed);
    // Different texts, so that neither run is answered from the other's
    // cached result.
    auto r = connection_->execute(sql + (narrowed ? " /* narrowed" : " /* whole") +
                                  (keyed == KeyedJoinReads::Always      ? " keyed */"
                                   : keyed == KeyedJoinReads::WhenSmall ? " keyed when small */"
                                                                        : " */"));
    set_join_narrowing(true);
    set_keyed_join_reads(KeyedJoinReads::WhenSmall);
    if (!r) return "ERROR " + r.error().message();
    QueryResult result = take_rows(std::move(*r));
    std::string out;
    for (const std::string& name : result.columns) out += name + "|";
    out += "\n";
    for (const Row& row : result.rows) {
      for (const Value& v : row) out += (v.is_null() ? std::string("NULL") : format_value(v)) + "|";
      out += "\n";
    }
    return out;
  }

  // a(id, k, s NOCASE, r REAL, g VIRTUAL), b(id, a_id, s, v, d added
  // later), c(x, y, z keyed by both) and a view vw over b, at random.
  void fill_tables(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    auto maybe_null = [&](const std::string& v) { return pick(6) == 0 ? std::string("NULL") : v; };
    const std::vector<std::string> texts = {"'a'", "'A'", "'b'", "'c'", "'B'"};
    exec("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s TEXT COLLATE NOCASE, r REAL, "
         "g INTEGER GENERATED ALWAYS AS (k * 2) VIRTUAL)");
    exec("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER, s TEXT, v INTEGER)");
    exec("CREATE TABLE c (x INTEGER, y TEXT, z INTEGER, PRIMARY KEY (x, y))");
    for (int i = 0; i < 40; ++i) {
      exec("INSERT INTO a (id, k, s, r) VALUES (" + std::to_string(i) + ", " + maybe_null(std::to_string(pick(8))) +
           ", " + maybe_null(texts[pick(5)]) + ", " + maybe_null(std::to_string(pick(8)) + ".0") + ")");
    }
    for (int i = 0; i < 50; ++i) {
      const std::string a_id = pick(8) == 0 ? "2.0" : maybe_null(std::to_string(pick(45)));
      exec("INSERT INTO b VALUES (" + std::to_string(i) + ", " + a_id + ", " + maybe_null(texts[pick(5)]) + ", " +
           maybe_null(std::to_string(pick(8))) + ")");
    }
    exec("ALTER TABLE b ADD COLUMN d INTEGER DEFAULT 7");
    exec("UPDATE b SET d = id WHERE id % 3 = 0");
    for (int i = 0; i < 20; ++i) {
      exec("INSERT INTO c VALUES (" + std::to_string(i % 8) + ", " + texts[i % 5] + ", " +
           maybe_null(std::to_string(pick(8))) + ") ON CONFLICT DO NOTHING");
    }
    exec("CREATE VIEW vw AS SELECT id, s, v FROM b WHERE v > 2");
    // Keys a join can read by: one column with duplicates, a longer index
    // whose entries under one value are not in key order, a REAL column.
    exec("CREATE INDEX b_a_id ON b (a_id)");
    exec("CREATE INDEX b_v_s ON b (v, s)");
    exec("CREATE INDEX a_r ON a (r)");
  }

  // The statement's own changes, inside the write transaction it opens.
  void write_in_transaction() {
    exec("BEGIN");
    exec("INSERT INTO b (id, a_id, s, v) VALUES (100, 1, 'a', 3), (101, NULL, 'b', 5)");
    exec("DELETE FROM a WHERE id % 4 = 1");
    exec("UPDATE c SET z = x + 1 WHERE x < 3");
  }

  // The header line of `whole`, then its rows from `offset` on, at most
  // `limit` of them.
  static std::string slice(const std::string& whole, std::int64_t limit, std::int64_t offset) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < whole.size();) {
      const std::size_t end = whole.find('\n', at);
      lines.push_back(whole.substr(at, end - at + 1));
      at = end + 1;
    }
    if (lines.empty() || whole.starts_with("ERROR")) return whole;
    std::string out = lines[0];
    for (std::size_t i = 1 + static_cast<std::size_t>(offset);
         i < lines.size() && i < 1 + static_cast<std::size_t>(offset + limit); ++i) {
      out += lines[i];
    }
    return out;
  }

  struct Cut {
    std::string query;  // ends where LIMIT would follow
    std::int64_t limit;
    std::int64_t offset;
  };

  // Each cut against the whole join's rows sliced, with and without the
  // narrowing, with the tables read by key where the choice of a plain run
  // takes it (until that costs more than reading them whole), and wherever
  // a key allows.
  void compare_cuts(const std::vector<Cut>& cuts, const std::string& where, std::uint64_t seed) {
    for (const Cut& c : cuts) {
      const std::string sql = c.query + " LIMIT " + std::to_string(c.limit) + " OFFSET " + std::to_string(c.offset);
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + where + ": " + sql);
      const std::string whole = slice(run(c.query, true), c.limit, c.offset);
      EXPECT_EQ(run(sql, true), whole);
      EXPECT_EQ(run(sql, false), whole);
      EXPECT_EQ(run(sql, true, KeyedJoinReads::WhenSmall), whole);
      EXPECT_EQ(run(sql, true, KeyedJoinReads::Always), whole);
    }
  }

  std::shared_ptr<core::Database> db_;
  std::optional<Connection> connection_;
};

TEST_F(JoinNarrowingTest, AgreesWithWholeRows) {
  const std::uint64_t seed = roz::test::storage_seed("JoinNarrowingTest.AgreesWithWholeRows");
  fill_tables(seed);
  const std::vector<std::string> queries = {
      "SELECT a.id, b.v FROM a JOIN b ON a.id = b.a_id ORDER BY 1, 2",
      "SELECT a.s, b.d FROM a LEFT JOIN b ON a.k = b.a_id WHERE b.v IS NULL OR b.v > 3 ORDER BY a.id, b.id",
      "SELECT b.id, a.g FROM a RIGHT JOIN b ON a.id = b.a_id AND a.r > b.v ORDER BY b.id, a.id",
      "SELECT count(*), sum(b.v), min(a.g) FROM a FULL JOIN b ON a.s = b.s",
      "SELECT a.k, count(*), max(c.y) FROM a JOIN b ON a.id = b.a_id JOIN c ON c.x = b.v GROUP BY a.k "
      "HAVING count(*) > 1 ORDER BY a.k",
      "SELECT DISTINCT a.s FROM a JOIN c ON a.k = c.x ORDER BY 1",
      "SELECT a.id, row_number() OVER (PARTITION BY b.a_id ORDER BY b.id) FROM a JOIN b ON a.id = b.a_id "
      "ORDER BY a.id, 2",
      "SELECT v, g, d FROM a JOIN b ON a.id = b.a_id ORDER BY v, g, d",
      "SELECT s FROM a JOIN b ON a.id = b.a_id",
      "SELECT a.id FROM a JOIN b ON a.id = b.a_id WHERE s = 'a'",
      "SELECT a.id AS n, b.v FROM a CROSS JOIN b WHERE a.id < 3 AND b.id < 4 ORDER BY n, b.v",
      "SELECT b.d + a.k, c.z FROM b JOIN a ON b.a_id = a.id LEFT JOIN c ON c.x = a.k AND c.y = a.s ORDER BY 1, 2",
      "SELECT c.y, a.r FROM c JOIN a ON c.x = a.k LIMIT 5",
      "SELECT count(*) FROM a JOIN b ON a.k = b.v",
      "SELECT a.id FROM a JOIN b ON a.r = b.v ORDER BY 1",
      "WITH w AS (SELECT id, k FROM a WHERE k > 2) SELECT w.id, b.v FROM b JOIN w ON w.k = b.v ORDER BY 1, 2",
      "WITH w AS (SELECT id, k FROM a WHERE k > 2) SELECT b.id FROM w JOIN b ON w.k = b.v ORDER BY 1",
      "SELECT a.id, vw.s FROM a JOIN vw ON a.id = vw.id ORDER BY 1",
      "SELECT q.id FROM a AS q JOIN a AS p ON q.k = p.id WHERE p.g > q.id ORDER BY 1",
      "SELECT a.id FROM a JOIN b ON a.id = b.a_id ORDER BY b.nope",
      "SELECT b.id, a.s FROM b JOIN a ON a.id = b.a_id WHERE b.id < 5 AND a.k > 1 ORDER BY 1",
      "SELECT b.id, a.k FROM b LEFT JOIN a ON b.a_id = a.id AND a.k > 2 WHERE b.v > 1 ORDER BY 1, 2",
      "SELECT e.id, s.k, d.k FROM b e JOIN a s ON s.id = e.a_id JOIN a d ON d.id = e.v WHERE e.s = 'a' ORDER BY 1",
      "SELECT count(*) FROM b JOIN a ON a.id = b.a_id AND a.r > b.v",
      "SELECT a.id, b.id FROM a JOIN b ON b.id = a.k WHERE a.s = 'b' ORDER BY 1, 2",
      "SELECT a.id, b.id, b.s FROM a JOIN b ON b.a_id = a.k",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON b.v = a.k",
      "SELECT a.id, b.d FROM a LEFT JOIN b ON b.a_id = a.id AND b.v > a.k",
      "SELECT b.id, a.s FROM b JOIN a ON a.r = b.a_id WHERE b.v > 2",
      "SELECT x.id, y.id, z.id FROM a x JOIN b y ON y.a_id = x.id JOIN b z ON z.v = y.v AND z.s = y.s",
  };
  auto compare_all = [&](const std::string& where) {
    for (const std::string& sql : queries) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + where + ": " + sql);
      EXPECT_EQ(run(sql, true), run(sql, false));
      // Tables read by the left side's keys join as tables read whole.
      EXPECT_EQ(run(sql, true, KeyedJoinReads::Always), run(sql, true));
    }
  };
  compare_all("committed");
  write_in_transaction();
  compare_all("in a write transaction");
  exec("ROLLBACK");
}

// Equalities of expressions key the join (hashed, or read per left row by
// the primary key or the index the left side's value names); the same condition wrapped so that it keys
// nothing runs as a nested loop over every pair. A join cut by LIMIT stops
// early; its rows are the same stretch of the whole join's rows.
TEST_F(JoinNarrowingTest, ExpressionKeysAndLimitsAgreeWithTheWholeJoin) {
  const std::uint64_t seed = roz::test::storage_seed("JoinNarrowingTest.ExpressionKeysAndLimits");
  fill_tables(seed);
  struct Keyed {
    std::string head;  // up to ON
    std::string on;
    std::string tail;
  };
  const std::vector<Keyed> keyed = {
      {"SELECT a.id, b.id FROM a JOIN b", "b.id = a.k * 3", " ORDER BY 1, 2"},
      {"SELECT a.id, b.v FROM a LEFT JOIN b", "b.id = a.id + 1", " ORDER BY 1, 2"},
      {"SELECT a.id, b.id FROM a JOIN b", "b.a_id = a.r * 2", " ORDER BY 1, 2"},
      {"SELECT a.id, b.id FROM a JOIN b", "b.id = a.r / 2", " ORDER BY 1, 2"},
      {"SELECT a.id, b.id FROM a JOIN b", "a.k + 1 = b.v - 1", " ORDER BY 1, 2"},
      {"SELECT a.id, b.id FROM a LEFT JOIN b", "b.s = lower(a.s) || ''", " ORDER BY 1, 2"},
      {"SELECT a.id, b.id FROM a JOIN b", "upper(b.s) = a.s", " ORDER BY 1, 2"},
      {"SELECT a.id, b.id FROM a JOIN b", "b.s COLLATE NOCASE = a.s || 'x'", " ORDER BY 1, 2"},
      {"SELECT a.id, c.z FROM a JOIN c", "c.x = a.k - 1 AND c.y = upper(a.s)", " ORDER BY 1, 2"},
      {"SELECT b.id, a.id FROM b JOIN a", "a.id = b.a_id * 2 AND a.k > b.v", " ORDER BY 1, 2"},
      {"SELECT b.id, a.g FROM b LEFT JOIN a", "a.id = b.v + b.d AND a.k IS NOT NULL", " ORDER BY 1, 2"},
      {"SELECT count(*) FROM a JOIN b", "b.id = a.k * 9223372036854775807", ""},
      {"SELECT a.id, b.id FROM a JOIN b", "b.id = CAST(a.s AS INTEGER)", " ORDER BY 1, 2"},
      {"SELECT q.id, p.id FROM a q JOIN a p", "p.id = q.k * 3", " WHERE q.id < 6 ORDER BY 1, 2"},
      {"SELECT e.id, s.k FROM b e JOIN a s", "s.id = e.a_id + 0", " WHERE e.id < 9 ORDER BY 1, 2"},
      {"SELECT e.id, s.k, d.k FROM b e JOIN a s ON s.id = e.v * 2 JOIN a d", "d.id = s.k + e.v", " ORDER BY 1, 2, 3"},
      {"SELECT a.id, b.id, b.s FROM a LEFT JOIN b", "b.v = a.k + 1", ""},
      {"SELECT a.id, b.id FROM a JOIN b", "b.a_id = a.r", ""},
      {"SELECT a.id, b.id FROM a LEFT JOIN b", "b.a_id = a.r / 2 AND b.s IS NOT NULL", ""},
      {"SELECT b.id, a.id FROM b JOIN a", "a.r = b.v * 1.0", ""},
      {"SELECT b.id, a.id FROM b LEFT JOIN a", "a.r = b.v - 1", ""},
      {"SELECT count(*), sum(b.v) FROM a JOIN b", "b.a_id = a.id - 1", " WHERE a.k > 2"},
  };
  const std::vector<Cut> cuts = {
      {"SELECT * FROM a x, b y, c z", 5, 2},
      {"SELECT x.id, y.id FROM a x JOIN b y ON y.a_id = x.id", 4, 0},
      {"SELECT x.id, y.v FROM a x LEFT JOIN b y ON y.a_id = x.k WHERE y.v IS NULL OR x.id > 3", 6, 1},
      {"SELECT x.s, y.id FROM b y CROSS JOIN a x WHERE x.k = y.v", 3, 0},
      {"SELECT x.id, z.v FROM a x JOIN a y ON y.id = x.k + 1 JOIN b z ON z.id = y.id * 2", 5, 0},
      {"SELECT x.id, y.id, z.id FROM a x, a y, a z WHERE z.k = x.k + y.k", 7, 3},
      {"SELECT x.id, y.id FROM a x RIGHT JOIN b y ON y.a_id = x.id", 4, 2},
      {"SELECT count(*) FROM a x, a y", 1, 0},
      {"SELECT x.id FROM a x, b y", 0, 0},
      {"SELECT x.id, y.id FROM a x, b y WHERE y.v > 100", 3, 0},
  };
  auto compare_all = [&](const std::string& where) {
    for (const Keyed& k : keyed) {
      const std::string sql = k.head + " ON " + k.on + k.tail;
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + where + ": " + sql);
      const std::string nested = run(k.head + " ON coalesce(" + k.on + ", false)" + k.tail, true);
      EXPECT_EQ(run(sql, true), nested);
      EXPECT_EQ(run(sql, false), nested);
      EXPECT_EQ(run(sql, true, KeyedJoinReads::Always), nested);
    }
    compare_cuts(cuts, where, seed);
  };
  compare_all("committed");
  write_in_transaction();
  compare_all("in a write transaction");
  exec("ROLLBACK");
}

// Joins cut by LIMIT whose left rows fan out far past what the LIMIT keeps
// before the first row survives: a keyed step met by thousands of small
// batches, a table read by key for more left rows than reading it whole
// would cost (by its primary key and by an index of two columns whose first
// key matches many rows the second rejects), LEFT steps, a WHERE over two
// sources. Their rows are the whole join's, sliced.
TEST_F(JoinNarrowingTest, FanOutJoinsCutByLimitAgreeWithTheWholeJoin) {
  auto insert = [&](const std::string& table, std::size_t n, auto&& row) {
    std::string sql = "INSERT INTO " + table + " VALUES ";
    for (std::size_t i = 0; i < n; ++i) sql += (i ? ", (" : "(") + row(static_cast<std::int64_t>(i)) + ")";
    exec(sql);
  };
  auto str = [](std::int64_t v) { return std::to_string(v); };
  // Only the last row of s meets any row of w, after 19 x 400 x 20 left rows.
  exec("CREATE TABLE s (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  exec("CREATE TABLE m (id INTEGER PRIMARY KEY, a INTEGER)");
  exec("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  insert("s", 20, [&](std::int64_t i) { return str(i) + ", " + (i < 19 ? str(1000 + i) : "3") + ", 3"; });
  insert("m", 400, [&](std::int64_t i) { return str(i) + ", " + str(i); });
  insert("w", 2000,
         [&](std::int64_t i) { return str(i) + ", " + str(i % 30) + ", " + (i == 7 ? "NULL" : str(i % 50)); });
  // t2: a probe of id = a * -3 meets only the rows of negative id; its index
  // on (a, b) finds for every row of t3 but the last many rows that b rejects.
  exec("CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER)");
  exec("CREATE TABLE t2 (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, r INTEGER, s TEXT)");
  exec("CREATE TABLE t3 (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  insert("t1", 60, [&](std::int64_t i) { return str(i) + ", " + str(i % 7); });
  insert("t2", 500, [&](std::int64_t i) {
    return str(i) + ", " + str(i % 40 + 1) + ", " + str(i % 50) + ", " + str(i % 40 + 1) + ", 's" + str(i % 10) + "'";
  });
  exec("INSERT INTO t2 VALUES (-3, 5, 7, 2, 'x'), (-6, 0, 1, 9, NULL), (-120, 3, 3, 40, 'z')");
  exec("CREATE INDEX t2_ab ON t2 (a, b)");
  exec("CREATE INDEX t2_s ON t2 (s)");
  insert("t3", 20, [&](std::int64_t i) {
    return i < 19 ? str(i) + ", " + str(1 + i % 40) + ", " + str(1000 + i) : std::string("19, 1, 0");
  });
  const std::string fan_out =
      "SELECT x.id, y.id, z.id, w.id FROM s x CROSS JOIN m y CROSS JOIN s z JOIN w ON w.b = x.b AND w.a = x.a";
  const std::vector<Cut> cuts = {
      {fan_out, 1, 0},
      {fan_out, 9, 4000},
      {"SELECT x.id, y.a, w.id FROM s x CROSS JOIN m y JOIN w ON w.id = y.a WHERE w.b + x.id > 60", 30, 5},
      {"SELECT x.id, y.id, w.b FROM s x CROSS JOIN m y LEFT JOIN w ON w.b = y.a + x.b AND w.a < 3", 50, 7000},
      {"SELECT * FROM t1 a0, t2 a1 JOIN t2 a2 ON a2.id = a1.a * -3 JOIN t2 a3 ON a3.a = a2.r", 100, 0},
      {"SELECT a0.id, a1.id, a2.r FROM t1 a0, t2 a1 LEFT JOIN t2 a2 ON a2.id = a1.a * -3", 40, 1500},
      {"SELECT a0.id, a3.id, a5.id FROM t3 a0 CROSS JOIN t2 a3 JOIN t2 a5 ON a5.b = a0.b AND a5.a = a0.a", 1, 0},
      {"SELECT a0.id, a3.id, a5.id FROM t3 a0 CROSS JOIN t2 a3 JOIN t2 a5 ON a5.b = a0.b AND a5.a = a0.a", 7, 900},
      {"SELECT a0.id, a5.id FROM t3 a0 CROSS JOIN t1 y LEFT JOIN t2 a5 ON a5.a = a0.a AND a5.b = a0.b", 20, 1100},
      {"SELECT a0.id, a5.a, a5.b FROM t3 a0 CROSS JOIN t1 y JOIN t2 a5 ON a5.a = a0.a WHERE a5.b = y.a", 25, 300},
      {"SELECT a0.id, a5.id FROM t3 a0 CROSS JOIN t2 a3 JOIN t2 a5 ON a5.s = a3.s AND a5.id = a0.b", 10, 0},
  };
  compare_cuts(cuts, "committed", 0);
  exec("BEGIN");
  exec("UPDATE t2 SET b = 1000 WHERE id = 200");
  exec("INSERT INTO t2 VALUES (-9, 3, 0, 1, 's1')");
  exec("DELETE FROM w WHERE id = 3");
  compare_cuts(cuts, "in a write transaction", 0);
  exec("ROLLBACK");
}

}  // namespace
}  // namespace roz::sql
