// The direct row rewrite of UPDATE (in place over a key range, or collected
// first) against the general path: the same random statements on databases
// with the rewrite switched on and off must give the same outcomes (counts
// and errors) and leave the same stored bytes, rows older than an ADD
// COLUMN and overflowing rows included; and a route is taken when it should
// be (a change per walk or batch, not per row).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/executor/dml/range_update.h"
#include "sql/executor/dml_fixture.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"
#include "support/txn_fixture.h"

namespace roz::sql {
namespace {

// One database; its statements run as a client's text (the cached UPDATE
// plans serve what they can) or as a script (the general executor alone).
struct Side {
  std::shared_ptr<core::Database> db = roz::test::memory_database();
  std::optional<Connection> connection;
  bool in_place = true;
  bool cached = true;

  std::string run(const std::string& sql) {
    set_in_place_range_update(in_place);
    std::expected<ExecutionResult, SqlError> r = std::unexpected(SqlError::internal_fault("no result"));
    if (cached) {
      r = connection->execute(sql);
    } else if (auto all = connection->execute_script(sql); !all) {
      r = std::unexpected(std::move(all.error()));
    } else if (all->size() == 1) {
      r = std::move(all->front());
    }
    set_in_place_range_update(true);
    return outcome(r);
  }

  // The statement with parameters on a cached side, else its text with the
  // values written in as literals.
  std::string run_with(const std::string& sql, std::span<const Value> params, const std::string& literal) {
    if (!cached) return run(literal);
    set_in_place_range_update(in_place);
    auto r = connection->execute_params(sql, params);
    set_in_place_range_update(true);
    return outcome(r);
  }

  static std::string outcome(const std::expected<ExecutionResult, SqlError>& r) {
    if (!r) return "ERROR " + r.error().message();
    const auto* affected = r->affected();
    return affected != nullptr ? std::to_string(affected->count) : "not a count";
  }
};

// The direct rewrite through the cached plans and through the general
// executor, and with the rewrite off the cached plans' own loops and the
// general path.
class RangeUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : sides_) {
      auto opened = Connection::open(side->db);
      ASSERT_TRUE(opened.has_value());
      side->connection.emplace(std::move(*opened));
    }
    executor_.cached = false;
    cached_loops_.in_place = false;
    general_.cached = false;
    general_.in_place = false;
  }
  void TearDown() override { set_in_place_range_update(true); }

  // Every side, the general path's outcome.
  void every(const std::string& sql) {
    const std::string expected = general_.run(sql);
    EXPECT_EQ(cached_.run(sql), expected) << sql;
    EXPECT_EQ(executor_.run(sql), expected) << sql;
    EXPECT_EQ(cached_loops_.run(sql), expected) << sql;
  }
  // A statement that must succeed on every side.
  void setup(const std::string& sql) {
    for (Side* side : sides_) {
      const std::string outcome = side->run(sql);
      ASSERT_EQ(outcome.find("ERROR"), std::string::npos) << sql << ": " << outcome;
    }
  }
  void same_bytes(const std::string& context) {
    const auto expected = roz::test::dump_table(general_.db->manager(), "t");
    EXPECT_EQ(roz::test::dump_table(cached_.db->manager(), "t"), expected) << context;
    EXPECT_EQ(roz::test::dump_table(executor_.db->manager(), "t"), expected) << context;
    EXPECT_EQ(roz::test::dump_table(cached_loops_.db->manager(), "t"), expected) << context;
  }

  // The same for every named tree: tables and index entry tables.
  void same_trees(const std::string& context, const std::vector<std::string>& trees) {
    for (const std::string& tree : trees) {
      const auto expected = roz::test::dump_table(general_.db->manager(), tree);
      EXPECT_EQ(roz::test::dump_table(cached_.db->manager(), tree), expected) << context << " (" << tree << ")";
      EXPECT_EQ(roz::test::dump_table(executor_.db->manager(), tree), expected) << context << " (" << tree << ")";
      EXPECT_EQ(roz::test::dump_table(cached_loops_.db->manager(), tree), expected) << context << " (" << tree << ")";
    }
  }

  Side cached_;
  Side executor_;
  Side cached_loops_;
  Side general_;
  Side* sides_[4] = {&cached_, &executor_, &cached_loops_, &general_};
};

TEST_F(RangeUpdateTest, CountsTheRowsOfTheRange) {
  setup("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0)");
  std::string values;
  for (int i = 1; i <= 3000; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ")";
  setup("INSERT INTO t (id) VALUES " + values);
  struct Case {
    const char* where;
    const char* count;
  };
  for (const Case& c : {Case{"id BETWEEN 10 AND 20", "11"}, Case{"id > 5 AND id < 5", "0"},
                        Case{"id >= 2990", "11"}, Case{"id < 1500", "1499"}}) {
    const std::string sql = std::string("UPDATE t SET n = n + 1 WHERE ") + c.where;
    for (Side* side : sides_) EXPECT_EQ(side->run(sql), c.count) << sql;
  }
  same_bytes("counts");
}

// A two-column key: a lookup of the whole key and ranges on its first
// column are collected; a key prefix goes to the general path.
TEST_F(RangeUpdateTest, CompositeKeys) {
  setup("CREATE TABLE t (a INTEGER, b TEXT, n INTEGER NOT NULL, s TEXT, "
        "g INTEGER GENERATED ALWAYS AS (n + a) STORED, PRIMARY KEY (a, b))");
  std::string values;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 4; ++b) {
      values += std::string(values.empty() ? "(" : ", (") + std::to_string(a) + ", 'x" + std::to_string(b) + "', " +
                std::to_string(a * b) + ", NULL)";
    }
  }
  setup("INSERT INTO t (a, b, n, s) VALUES " + values);
  const std::vector<std::string> statements = {
      "UPDATE t SET n = n + 1 WHERE a = 3",
      "UPDATE t SET n = n + 1 WHERE a = 3 AND b = 'x1'",
      "UPDATE t SET n = n + 1 WHERE a = 3 AND b = 'x9'",
      "UPDATE t SET s = '" + std::string(3000, 'q') + "' WHERE a > 5 AND a <= 8",
      "UPDATE t SET n = n * 2, s = NULL WHERE a >= 2 AND b > 'x2'",
      "UPDATE t SET n = NULL WHERE a = 4 AND b = 'x0'",
      "UPDATE t SET s = b, n = a WHERE b < 'x2'",
      "UPDATE t SET n = CASE WHEN a = 9 THEN NULL ELSE n END WHERE a > 1",
  };
  for (const std::string& sql : statements) {
    every(sql);
    same_bytes(sql);
  }
}

TEST_F(RangeUpdateTest, AgreesWithTheGeneralPath) {
  std::mt19937_64 rng(roz::test::storage_seed("RangeUpdateTest.AgreesWithTheGeneralPath"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // Exact key ranges (in place where the columns allow), then the collect
  // route: no WHERE, key lookups, ranges and full scans the WHERE narrows,
  // WHEREs giving NULL, integers or text, and one failing on some rows.
  const std::vector<std::string> wheres = {"id BETWEEN {a} AND {b}", "id > {a} AND id < {b}", "id >= {a}",
                                           "id < {b}", "{a} <= id AND id <= {b} AND id <> {a}", "id > {b} AND id < {a}",
                                           "", "id = {a}", "id = {a} AND n > 10",
                                           "id BETWEEN {a} AND {b} AND n % 3 <> 1", "n < 12", "n % 5",
                                           "CASE WHEN n > 15 THEN NULL ELSE n END", "s",
                                           "id >= {a} AND 10 / (n - 7) > 0", "flag AND m IS NOT NULL"};
  // Mixed errors on one statement: the first error computing a row wins
  // over a NOT NULL break of an earlier one, as on the general path.
  const std::vector<std::string> sets = {"n = n + 1",
                                         "n = r, r = n",
                                         "n = n * 4000000000000",
                                         "r = r / 4, d = d + 1",
                                         "m = m - n",
                                         "n = CASE WHEN n > 10 THEN NULL ELSE n END",
                                         "n = CASE WHEN n > 20 THEN NULL ELSE n * 4000000000000000000 END",
                                         "n = length(s)",
                                         "flag = NOT flag",
                                         "n = 7, n = n + 2",
                                         "s = 'x'",
                                         "n = -n",
                                         "n = id + m, m = g",
                                         "r = r * 2.5, n = CAST(r AS INTEGER)"};
  const int rounds = roz::test::rounds(20);
  for (int round = 0; round < rounds; ++round) {
    const int rows = 40 + pick(200);
    setup("DROP TABLE IF EXISTS t");
    setup("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, r REAL NOT NULL DEFAULT 1.5, "
         "d DATE NOT NULL DEFAULT DATE '2024-01-01', flag BOOLEAN NOT NULL DEFAULT true, s TEXT, "
         "x INTEGER, g INTEGER NOT NULL GENERATED ALWAYS AS (n * 2 + 1) STORED, "
         "h REAL NOT NULL GENERATED ALWAYS AS (r + n) STORED)");
    for (int i = 0; i < rows; ++i) {
      const std::string text = pick(10) == 0 ? "'" + std::string(2500, 'y') + "'" : "'s" + std::to_string(pick(50)) + "'";
      const std::string real = pick(3) == 0 ? std::to_string(pick(9)) + ".0" : std::to_string(pick(99)) + ".25";
      const bool x = i < rows * 2 / 3;
      setup("INSERT INTO t (id, n, r, s" + std::string(x ? ", x" : "") + ") VALUES (" + std::to_string(i * 2) + ", " +
            std::to_string(pick(30)) + ", " + real + ", " + text + (x ? ", " + std::to_string(i) : "") + ")");
      // Rows older than an added column, and rows keeping data in the slot
      // of a dropped one.
      if (i == rows / 2) setup("ALTER TABLE t ADD COLUMN m INTEGER NOT NULL DEFAULT 5");
      if (i + 1 == rows * 2 / 3) setup("ALTER TABLE t DROP COLUMN x");
    }
    for (int s = 0; s < 16; ++s) {
      std::string where = wheres[pick(static_cast<int>(wheres.size()))];
      const int a = pick(rows * 2);
      const int b = a + pick(60);
      for (const auto& [name, value] : {std::pair{"{a}", a}, std::pair{"{b}", b}}) {
        for (auto at = where.find(name); at != std::string::npos; at = where.find(name)) {
          where.replace(at, 3, std::to_string(value));
        }
      }
      const std::string sql =
          "UPDATE t SET " + sets[pick(static_cast<int>(sets.size()))] + (where.empty() ? "" : " WHERE " + where);
      every(sql);
      same_bytes("round " + std::to_string(round) + ": " + sql);
    }
  }
}

// The integer SET lists of the in-place range rewrite (SET items that are
// integer arithmetic on INTEGER cells, their operands literals or
// parameters, the range's bounds parameters too) against the general path:
// values near the 64-bit limits, rows older than an added column or with
// data in a dropped slot, NULL and REAL cells the integer list must leave to the
// general rewrite, NOT NULL breaks and overflows in one statement, and
// parameters that are not INTEGERs; an index on an untouched column.
TEST_F(RangeUpdateTest, InPlaceIntegerSetsAgreeWithTheGeneralPath) {
  std::mt19937_64 rng(roz::test::storage_seed("RangeUpdateTest.InPlaceIntegerSetsAgreeWithTheGeneralPath"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> sets = {"n = n + {k}",
                                         "n = n - {p}",
                                         "n = {p} * n",
                                         "n = {p}",
                                         "m = n * 3, n = m + 1",
                                         "n = 7, n = n + {p}",
                                         "u = u + {k}",
                                         "m = m + {k}, u = {p}",
                                         "w = m - w",
                                         "n = u + 1",
                                         "n = n * {p}, m = m - {q}",
                                         "m = -5, u = m - {k}",
                                         "n = r + {k}",
                                         "n = m + {p}, m = {q}",
                                         "k = k + {p}",
                                         "r = r + 1, n = n + 1",
                                         "n = {p} + n, n = n - {q}",
                                         "m = n + {k}, n = m - {q}",
                                         "u = {k} + u, m = m + 1"};
  const std::vector<std::string> wheres = {"id BETWEEN {a} AND {b}", "id >= {a} AND id < {b}", "id > {a}",
                                           "id <= {b}", "id > {a} AND id <= {b} AND id >= {a}"};
  const std::vector<std::string> integers = {"1", "-1", "0", "3", "-40", "3037000500", "9223372036854775000",
                                             "-9223372036854775000", "4611686018427387904"};
  const int rounds = roz::test::rounds(20);
  for (int round = 0; round < rounds; ++round) {
    setup("DROP TABLE IF EXISTS t");
    // A NULL u stands right before the INTEGER cells of m and w.
    setup("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, u INTEGER, m INTEGER NOT NULL DEFAULT 3, "
          "w INTEGER NOT NULL DEFAULT 1, r REAL NOT NULL DEFAULT 0.5, s TEXT, x INTEGER)");
    std::vector<std::string> trees = {"t"};
    if (pick(2) == 0) {
      setup("CREATE INDEX t_s ON t (s)");
      trees.push_back("__idx_t_t_s");
    }
    const int rows = 30 + pick(150);
    const bool add = pick(2) == 0;
    const bool drop = pick(2) == 0;
    for (int i = 0; i < rows; ++i) {
      const std::string n = pick(6) == 0 ? integers[pick(static_cast<int>(integers.size()))] : std::to_string(pick(50));
      const std::string u = pick(4) == 0 ? "NULL" : std::to_string(pick(9));
      const bool x = !drop || i <= rows * 2 / 3;
      setup("INSERT INTO t (id, n, m, u, s" + std::string(x ? ", x" : "") + ") VALUES (" + std::to_string(i * 2) +
            ", " + n + ", " + std::to_string(pick(20)) + ", " + u + ", 's" + std::to_string(pick(9)) + "'" +
            (x ? ", " + std::to_string(i) : "") + ")");
      if (add && i == rows / 2) setup("ALTER TABLE t ADD COLUMN k INTEGER NOT NULL DEFAULT 7");
      if (drop && i == rows * 2 / 3) setup("ALTER TABLE t DROP COLUMN x");
    }
    for (int s = 0; s < 16; ++s) {
      std::string sql = "UPDATE t SET " + sets[pick(static_cast<int>(sets.size()))] + " WHERE " +
                        wheres[pick(static_cast<int>(wheres.size()))];
      std::string literal = sql;
      std::vector<Value> params;
      const int a = pick(rows * 2 + 10) - 5;
      const int b = a + pick(rows);
      const auto fill = [&](const char* name, const std::string& text, Value value) {
        if (sql.find(name) == std::string::npos) return;
        // A parameter or a literal, mostly INTEGERs.
        std::string written = text;
        if (pick(3) != 0) {
          params.push_back(std::move(value));
          written = "$" + std::to_string(params.size());
        }
        for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name)) sql.replace(at, 3, written);
        for (auto at = literal.find(name); at != std::string::npos; at = literal.find(name)) {
          literal.replace(at, 3, text);
        }
      };
      const auto operand = [&](const char* name) {
        const int kind = pick(12);
        if (kind == 0) return fill(name, "NULL", Value::null());
        if (kind == 1) return fill(name, "2.5", Value::real(2.5));
        const std::string text = integers[pick(static_cast<int>(integers.size()))];
        fill(name, text, Value::integer(std::stoll(text)));
      };
      const auto bound = [&](const char* name, int v) {
        const int kind = pick(10);
        if (kind == 0) return fill(name, "NULL", Value::null());
        if (kind == 1) return fill(name, std::to_string(v) + ".5", Value::real(v + 0.5));
        fill(name, std::to_string(v), Value::integer(v));
      };
      operand("{k}");
      operand("{p}");
      operand("{q}");
      bound("{a}", a);
      bound("{b}", b);
      const std::string expected = general_.run_with(sql, params, literal);
      EXPECT_EQ(cached_.run_with(sql, params, literal), expected) << sql;
      EXPECT_EQ(cached_loops_.run_with(sql, params, literal), expected) << sql;
      EXPECT_EQ(executor_.run_with(sql, params, literal), expected) << literal;
      same_trees("round " + std::to_string(round) + ": " + literal, trees);
    }
  }
}

// Whole-table UPDATEs whose WHERE parts and integer SET lists are decided
// and computed on the stored bytes, against the general path: random
// integer expressions near the 64-bit limits (overflow), NULLs, % and / by
// zero, truth values assigned to integers, text equalities, rows older than
// a column added with a DEFAULT, rows keeping data in a dropped column's
// slot and rows of other widths; counts, error texts and stored bytes.
TEST_F(RangeUpdateTest, IntegerProgramsAgreeWithTheGeneralPath) {
  std::mt19937_64 rng(roz::test::storage_seed("RangeUpdateTest.IntegerProgramsAgreeWithTheGeneralPath"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> integers = {"id", "n", "a", "b", "m"};
  const std::vector<std::string> constants = {"0", "1", "2", "-3", "7", "4611686018427387904", "9223372036854775807",
                                              "NULL"};
  std::function<std::string(int)> integer = [&](int depth) -> std::string {
    const int shape = depth == 0 ? pick(2) : pick(9);
    if (shape == 0) return integers[pick(static_cast<int>(integers.size()))];
    if (shape == 1) return constants[pick(static_cast<int>(constants.size()))];
    if (shape == 2) return "-(" + integer(depth - 1) + ")";
    static const char* const ops[] = {" + ", " - ", " * ", " + ", " * ", " % ", " / "};
    const std::string op = ops[pick(7)];
    const std::string right = op == " % " || op == " / " ? constants[pick(5)] : integer(depth - 1);
    return "(" + integer(depth - 1) + op + right + ")";
  };
  const std::vector<std::string> comparisons = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
  auto part = [&]() -> std::string {
    switch (pick(9)) {
      case 0: return "tag = 'x'";
      case 1: return "tag <> 'y'";
      case 2: return pick(2) == 0 ? "tag = ''" : "'x' = tag";
      case 3: return "r > 1.5";
      case 4: return "a IS NULL";
      case 5: return "n BETWEEN " + std::to_string(pick(20) - 5) + " AND " + std::to_string(pick(40));
      case 6: return "10 / (n - 7) > 0";
      case 7: return "(" + integer(1) + comparisons[pick(6)] + integer(1) + " OR b > 2)";
      default: return integer(2) + comparisons[pick(6)] + integer(1);
    }
  };
  const std::vector<std::string> targets = {"n", "a", "b", "m", "n"};
  const int rounds = roz::test::rounds(20);
  for (int round = 0; round < rounds; ++round) {
    setup("DROP TABLE IF EXISTS t");
    setup("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, a INTEGER, b INTEGER NOT NULL DEFAULT 3, "
          "tag TEXT, x INTEGER, r REAL)");
    const int rows = 30 + pick(150);
    static const char* const values[] = {"9223372036854775807", "-9223372036854775807", "4611686018427387904", "-1"};
    static const char* const tags[] = {"'x'", "'y'", "''", "NULL", "'x'"};
    for (int i = 0; i < rows; ++i) {
      const std::string n = pick(6) == 0 ? values[pick(4)] : std::to_string(pick(30) - 5);
      const std::string a = pick(4) == 0 ? "NULL" : std::to_string(pick(1000) - 500);
      const std::string r = pick(3) == 0 ? "NULL" : std::to_string(pick(4)) + ".0";
      const bool x = i < rows * 2 / 3;
      setup("INSERT INTO t (id, n, a, tag, r" + std::string(x ? ", x" : "") + ") VALUES (" + std::to_string(i * 3) +
            ", " + n + ", " + a + ", " + tags[pick(5)] + ", " + r + (x ? ", " + std::to_string(i) : "") + ")");
      if (i == rows / 2) setup("ALTER TABLE t ADD COLUMN m INTEGER NOT NULL DEFAULT 5");
      if (i + 1 == rows * 2 / 3) setup("ALTER TABLE t DROP COLUMN x");
    }
    for (int s = 0; s < 16; ++s) {
      std::string set;
      const int items = 1 + pick(3);
      for (int i = 0; i < items; ++i) {
        const std::string value = pick(12) == 0 ? (pick(2) == 0 ? "n > 3" : "NULL") : integer(2);
        set += (i > 0 ? ", " : "") + targets[pick(static_cast<int>(targets.size()))] + " = " + value;
      }
      std::string where;
      const int parts = pick(4);
      for (int i = 0; i < parts; ++i) where += (i > 0 ? " AND " : "") + part();
      const std::string sql = "UPDATE t SET " + set + (where.empty() ? "" : " WHERE " + where);
      every(sql);
      same_bytes("round " + std::to_string(round) + ": " + sql);
    }
  }
}

// Tables with indexes, CHECKs, a referring table and UPDATE triggers: the
// direct rewrites (range UPDATE and the in-place DO UPDATE of upserts) are
// taken when none of them reads a changed column, and must leave every
// tree as the general path does, with the same outcomes.
TEST_F(RangeUpdateTest, IndexedTablesAgreeWithTheGeneralPath) {
  std::mt19937_64 rng(roz::test::storage_seed("RangeUpdateTest.IndexedTablesAgreeWithTheGeneralPath"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  struct Part {
    const char* sql;
    const char* tree;  // the index entry table, when it has one
  };
  const std::vector<Part> parts = {
      {"CREATE INDEX t_s ON t (s)", "__idx_t_t_s"},
      {"CREATE UNIQUE INDEX t_u ON t (u)", "__idx_t_t_u"},
      {"CREATE INDEX t_part ON t (s) WHERE m > 3", "__idx_t_t_part"},
      {"CREATE INDEX t_expr ON t (lower(s))", "__idx_t_t_expr"},
      {"CREATE INDEX t_nm ON t (n, m)", "__idx_t_t_nm"},
      {"CREATE TABLE kids (id INTEGER PRIMARY KEY, tu INTEGER REFERENCES t (u))", nullptr},
      {"CREATE TABLE hits (id INTEGER PRIMARY KEY, n INTEGER)", nullptr},
  };
  const std::vector<std::string> triggers = {
      "CREATE TRIGGER t_of_s AFTER UPDATE OF s ON t FOR EACH ROW BEGIN INSERT INTO hits (n) VALUES (NEW.n); END",
      "CREATE TRIGGER t_any AFTER UPDATE ON t FOR EACH STATEMENT BEGIN INSERT INTO hits (n) VALUES (0); END",
  };
  const std::vector<std::string> sets = {"n = n + 1", "m = m - 1", "n = n * 3, m = m + 2", "s = 'x' || n",
                                         "u = u + 1", "m = 0", "n = NULL", "s = NULL, n = n - 1",
                                         "n = n + 4000000000000000000"};
  const std::vector<std::string> wheres = {"id BETWEEN {a} AND {b}", "id >= {a}", "", "id = {a}", "m > 2",
                                           "s = 's3'"};
  const std::vector<std::string> actions = {"DO UPDATE SET n = n + 1", "DO UPDATE SET m = m - 2, n = n + 5",
                                            "DO UPDATE SET n = t.n + excluded.n", "DO UPDATE SET s = excluded.s",
                                            "DO UPDATE SET u = excluded.u", "DO NOTHING",
                                            "DO UPDATE SET n = n + 1 WHERE t.m > 3"};
  const int rounds = roz::test::rounds(20);
  for (int round = 0; round < rounds; ++round) {
    for (const char* drop : {"DROP TABLE IF EXISTS kids", "DROP TABLE IF EXISTS hits", "DROP TABLE IF EXISTS t"}) {
      setup(drop);
    }
    const bool check = pick(2) == 0;
    setup(std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER NOT NULL DEFAULT 0, "
                      "s TEXT, u INTEGER") +
          (check ? ", CHECK (m < 40)" : "") + ")");
    std::vector<std::string> trees = {"t"};
    bool kids = false;
    bool hits = false;
    for (const Part& part : parts) {
      if (pick(2) != 0) continue;
      const std::string sql = part.sql;
      if (sql.find("kids") != std::string::npos && sql.find("t_u") == std::string::npos) {
        // The referring table needs the unique index on u.
        if (std::find(trees.begin(), trees.end(), "__idx_t_t_u") == trees.end()) continue;
      }
      setup(sql);
      if (part.tree != nullptr) trees.push_back(part.tree);
      kids = kids || sql.find("kids") != std::string::npos;
      hits = hits || sql.find("hits") != std::string::npos;
    }
    if (hits && pick(2) == 0) setup(triggers[pick(static_cast<int>(triggers.size()))]);
    const int rows = 30 + pick(60);
    for (int i = 0; i < rows; ++i) {
      setup("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(pick(20)) + ", " +
            std::to_string(pick(8)) + ", 's" + std::to_string(pick(6)) + "', " + std::to_string(i * 10) + ")");
    }
    if (kids) setup("INSERT INTO kids VALUES (1, 20), (2, 30)");
    if (kids) trees.push_back("kids");
    if (hits) setup("INSERT INTO hits (n) VALUES (-1)");
    if (hits) trees.push_back("hits");
    for (int s = 0; s < 14; ++s) {
      const int a = pick(rows + 10);
      std::string sql;
      if (pick(3) == 0) {
        sql = "INSERT INTO t VALUES (" + std::to_string(a) + ", " + std::to_string(pick(20)) + ", " +
              std::to_string(pick(8)) + ", 'S" + std::to_string(pick(6)) + "', " + std::to_string(pick(rows) * 10 + pick(2)) +
              ") ON CONFLICT (id) " + actions[pick(static_cast<int>(actions.size()))];
      } else {
        std::string where = wheres[pick(static_cast<int>(wheres.size()))];
        for (const auto& [name, value] : {std::pair{"{a}", a}, std::pair{"{b}", a + pick(30)}}) {
          for (auto at = where.find(name); at != std::string::npos; at = where.find(name)) {
            where.replace(at, 3, std::to_string(value));
          }
        }
        sql = "UPDATE t SET " + sets[pick(static_cast<int>(sets.size()))] + (where.empty() ? "" : " WHERE " + where);
      }
      every(sql);
      same_trees("round " + std::to_string(round) + ": " + sql, trees);
    }
  }
}

// t(id INTEGER PRIMARY KEY, n, m INTEGER NOT NULL, note TEXT,
//   g INTEGER NOT NULL GENERATED ALWAYS AS (n * 2 + m) STORED), with `extra`
//   columns after.
TableSchema route_table(std::vector<ColumnDef> extra = {}) {
  using namespace testing;
  const DataType integer = ValueKind::Integer;
  std::vector<ColumnDef> columns = {column("id", integer, false), column("n", integer, false),
                                    column("m", integer, false), column("note", ValueKind::Text),
                                    generated(column("g", integer, false), "n * 2 + m", GeneratedKind::Stored)};
  for (ColumnDef& c : extra) columns.push_back(std::move(c));
  return table_of("t", std::move(columns), {0});
}

// t2(a INTEGER, b INTEGER, n INTEGER NOT NULL, PRIMARY KEY (a, b)).
TableSchema composite_table() {
  using namespace testing;
  const DataType integer = ValueKind::Integer;
  return table_of("t2", {column("a", integer, false), column("b", integer, false), column("n", integer, false)}, {0, 1});
}

struct RouteOutcome {
  std::string result;
  std::vector<std::string> rows;
  std::uint64_t changes = 0;
};

// Forty rows in t (and t2), optionally a column added to t after them, then
// the statement.
RouteOutcome run_route(bool in_place, const std::string& sql, bool add_column) {
  set_in_place_range_update(in_place);
  testing::DmlFixture f;
  f.add_table(route_table());
  f.add_table(composite_table());
  std::string rows = "INSERT INTO t (id, n, m, note) VALUES ";
  std::string pairs = "INSERT INTO t2 (a, b, n) VALUES ";
  for (int id = 1; id <= 40; ++id) {
    rows += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(100 - id) +
            ", 'x')";
    pairs += (id > 1 ? ", (" : "(") + std::to_string(id % 4) + ", " + std::to_string(id) + ", " + std::to_string(id) + ")";
  }
  EXPECT_EQ(f.run(rows), "40");
  EXPECT_EQ(f.run(pairs), "40");
  if (add_column) f.schema().put_table(route_table({testing::with_default(testing::column("k", ValueKind::Integer, false), "7")}));
  const std::string table = sql.starts_with("UPDATE t2") ? "t2" : "t";
  const std::vector<std::string> before = f.rows(table);
  RouteOutcome out;
  const std::uint64_t changes = f.txn().change_count();
  out.result = f.run(sql);
  out.changes = f.txn().change_count() - changes;
  // A failed walk in place leaves the transaction failed: only a rollback
  // remains. A failed collect route has written nothing.
  if (!out.result.starts_with("ERROR")) {
    out.rows = f.rows(table);
  } else if (f.txn().state() == txn::WriteTxnState::Active) {
    EXPECT_EQ(f.rows(table), before) << sql;
  }
  set_in_place_range_update(true);
  return out;
}

TEST(RangeUpdateRoute, TakenForPlainTablesAndKeyPaths) {
  struct Case {
    std::string sql;
    bool direct = true;  // in place or collected, not the general path
    bool add_column = false;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET n = n + 1 WHERE id BETWEEN 10 AND 20"},
      {"UPDATE t SET n = m, m = n WHERE id > 30"},
      {"UPDATE t SET m = m * 3 + n WHERE id >= 5 AND id < 8"},
      {"UPDATE t SET n = NULL WHERE id BETWEEN 1 AND 3"},
      {"UPDATE t SET n = 9223372036854775807 + id WHERE id BETWEEN 1 AND 2"},
      {"UPDATE t SET k = k + n WHERE id BETWEEN 1 AND 40", true, true},
      {"UPDATE t SET n = -n WHERE id <= 12", true, true},
      // Not exactly a key range, or a column that is not fixed-width and
      // NOT NULL: collected first.
      {"UPDATE t SET n = n + 1 WHERE id BETWEEN 10 AND 20 AND m > 85"},
      {"UPDATE t SET note = 'y' WHERE id BETWEEN 10 AND 20"},
      {"UPDATE t SET note = note || 'z', n = m, m = n"},
      {"UPDATE t SET n = 5 WHERE n > 20"},
      {"UPDATE t SET note = NULL, n = 0 WHERE id = 7"},
      {"UPDATE t SET note = 'w' WHERE id = 7 AND m = 93"},
      {"UPDATE t SET note = 'w' WHERE id = 70"},
      {"UPDATE t SET note = 'w' WHERE m < 90 AND id > 3", true, true},
      {"UPDATE t SET n = k, note = 'v' WHERE id < 5 OR id > 35", true, true},
      // What the WHERE gives decides: NULL and 0 reject, 5 and a text accept.
      {"UPDATE t SET note = 'w' WHERE NULL"},
      {"UPDATE t SET note = 'w' WHERE 0"},
      {"UPDATE t SET note = 'w' WHERE 5"},
      {"UPDATE t SET note = 'w' WHERE note"},
      {"UPDATE t SET note = 'w' WHERE CASE WHEN n > 20 THEN n % 3 ELSE NULL END"},
      // Errors after some rows were computed: nothing written.
      {"UPDATE t SET n = NULL WHERE id > 30 OR id = 2"},
      {"UPDATE t SET note = 'w', n = n * 4000000000000000000 WHERE m > 80"},
      {"UPDATE t SET note = 'w' WHERE sum(n) > 3"},
      {"UPDATE t SET note = 'w' WHERE n / (id - 20) > 0"},
      {"UPDATE t2 SET n = n + 1 WHERE a = 2 AND b = 6"},
      {"UPDATE t2 SET n = n + 1 WHERE a >= 2"},
      {"UPDATE t2 SET n = CASE WHEN b > 30 THEN NULL ELSE n END WHERE a > 0"},
      // A key prefix, a subquery: the general path.
      {"UPDATE t2 SET n = n + 1 WHERE a = 2", false},
      {"UPDATE t SET note = 'w' WHERE n < (SELECT max(b) FROM t2) - 30", false},
      {"UPDATE t SET note = 'w' WHERE t.n < 4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const RouteOutcome general = run_route(false, c.sql, c.add_column);
    const RouteOutcome direct = run_route(true, c.sql, c.add_column);
    EXPECT_EQ(direct.result, general.result);
    EXPECT_EQ(direct.rows, general.rows);
    if (general.result.starts_with("ERROR")) {
      // Collected rows are written only once all are computed (in place,
      // the failing row is the range's first in these cases).
      if (c.direct) {
        EXPECT_EQ(direct.changes, 0u);
      }
      continue;
    }
    if (general.changes <= 2) continue;
    if (!c.direct) {
      EXPECT_EQ(direct.changes, general.changes);
    } else {
      EXPECT_LE(direct.changes, 2u);
    }
  }
}

}  // namespace
}  // namespace roz::sql
