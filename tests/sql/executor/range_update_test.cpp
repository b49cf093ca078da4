// The in-place UPDATE over a key range against the general path: the same
// random statements on two databases, one with the in-place route switched
// off, must give the same outcomes (counts and errors) and leave the same
// stored bytes, rows older than an ADD COLUMN and overflowing rows included;
// and the route is taken when it should be (one change per walk).
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/executor/dml_fixture.h"
#include "sql/executor/range_update.h"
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
    if (!r) return "ERROR " + r.error().message();
    const auto* affected = r->affected();
    return affected != nullptr ? std::to_string(affected->count) : "not a count";
  }
};

// In place through the cached plans, in place through the general
// executor, and the general path with the in-place route off.
class RangeUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : sides_) {
      auto opened = Connection::open(side->db);
      ASSERT_TRUE(opened.has_value());
      side->connection.emplace(std::move(*opened));
    }
    executor_.cached = false;
    general_.cached = false;
    general_.in_place = false;
  }
  void TearDown() override { set_in_place_range_update(true); }

  // Every side, the general path's outcome.
  void every(const std::string& sql) {
    const std::string expected = general_.run(sql);
    EXPECT_EQ(cached_.run(sql), expected) << sql;
    EXPECT_EQ(executor_.run(sql), expected) << sql;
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
  }

  Side cached_;
  Side executor_;
  Side general_;
  Side* sides_[3] = {&cached_, &executor_, &general_};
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

TEST_F(RangeUpdateTest, AgreesWithTheGeneralPath) {
  std::mt19937_64 rng(roz::test::storage_seed("RangeUpdateTest.AgreesWithTheGeneralPath"));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> ranges = {"id BETWEEN {a} AND {b}", "id > {a} AND id < {b}", "id >= {a}",
                                           "id < {b}", "{a} <= id AND id <= {b} AND id <> {a}", "id > {b} AND id < {a}"};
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
    for (int s = 0; s < 12; ++s) {
      std::string where = ranges[pick(static_cast<int>(ranges.size()))];
      const int a = pick(rows * 2);
      const int b = a + pick(60);
      for (const auto& [name, value] : {std::pair{"{a}", a}, std::pair{"{b}", b}}) {
        for (auto at = where.find(name); at != std::string::npos; at = where.find(name)) {
          where.replace(at, 3, std::to_string(value));
        }
      }
      const std::string sql = "UPDATE t SET " + sets[pick(static_cast<int>(sets.size()))] + " WHERE " + where;
      every(sql);
      same_bytes("round " + std::to_string(round) + ": " + sql);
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

struct RouteOutcome {
  std::string result;
  std::vector<std::string> rows;
  std::uint64_t changes = 0;
};

// Forty rows, optionally a column added after them, then the statement.
RouteOutcome run_route(bool in_place, const char* sql, bool add_column) {
  set_in_place_range_update(in_place);
  testing::DmlFixture f;
  f.add_table(route_table());
  std::string rows = "INSERT INTO t (id, n, m, note) VALUES ";
  for (int id = 1; id <= 40; ++id) {
    rows += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id) + ", " + std::to_string(100 - id) +
            ", 'x')";
  }
  EXPECT_EQ(f.run(rows), "40");
  if (add_column) f.schema().put_table(route_table({testing::with_default(testing::column("k", ValueKind::Integer, false), "7")}));
  RouteOutcome out;
  const std::uint64_t before = f.txn().change_count();
  out.result = f.run(sql);
  out.changes = f.txn().change_count() - before;
  // A failed walk leaves the transaction failed: only a rollback remains.
  if (!out.result.starts_with("ERROR")) out.rows = f.rows("t");
  set_in_place_range_update(true);
  return out;
}

TEST(RangeUpdateRoute, TakenForExactRangesOfPatchableColumns) {
  struct Case {
    const char* sql;
    bool add_column = false;
    bool in_place = true;  // the route takes the statement
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET n = n + 1 WHERE id BETWEEN 10 AND 20"},
      {"UPDATE t SET n = m, m = n WHERE id > 30"},
      {"UPDATE t SET m = m * 3 + n WHERE id >= 5 AND id < 8"},
      {"UPDATE t SET n = NULL WHERE id BETWEEN 1 AND 3"},
      {"UPDATE t SET n = 9223372036854775807 + id WHERE id BETWEEN 1 AND 2"},
      {"UPDATE t SET k = k + n WHERE id BETWEEN 1 AND 40", true},
      {"UPDATE t SET n = -n WHERE id <= 12", true},
      // Not exactly a key range, or a column that is not fixed-width and
      // NOT NULL: the general path.
      {"UPDATE t SET n = n + 1 WHERE id BETWEEN 10 AND 20 AND m > 85", false, false},
      {"UPDATE t SET note = 'y' WHERE id BETWEEN 10 AND 20", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const RouteOutcome general = run_route(false, c.sql, c.add_column);
    const RouteOutcome in_place = run_route(true, c.sql, c.add_column);
    EXPECT_EQ(in_place.result, general.result);
    EXPECT_EQ(in_place.rows, general.rows);
    if (general.result.starts_with("ERROR")) continue;
    ASSERT_GT(general.changes, 2u);
    if (c.in_place) {
      EXPECT_LE(in_place.changes, 2u);
    } else {
      EXPECT_EQ(in_place.changes, general.changes);
    }
  }
}

}  // namespace
}  // namespace roz::sql
