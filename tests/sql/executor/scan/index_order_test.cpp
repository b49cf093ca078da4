// The ordered index walk against the general path: random tables with
// NULLs and ties in the indexed columns (and a unique one), random WHEREs, ORDER BY an indexed
// column (or an index's second column after an equality on its first) ASC
// or DESC with or without LIMIT and OFFSET, selecting columns the index
// holds or not, committed and inside a write transaction
// with changes of its own. The general path answers the same query sorted
// by an expression of the same value, which no index serves. Rows tied at
// a cut may differ, so both answers must give the same sequence of sort
// values and the same rows between the first and the last sort value.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/types/display.h"
#include "support/connection_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

class IndexOrderTest : public roz::test::ConnectionFixture {
 protected:
  // The column names, the lines of the rows (an error as its one line), and
  // the first column (the sort value) of each.
  struct Answer {
    std::vector<std::string> names;
    std::vector<std::string> sort_values;
    std::vector<std::string> rows;
  };
  Answer run(const std::string& sql) {
    Answer answer;
    auto result = connection_->query(sql);
    if (result) {
      answer.names = result->columns;
      for (const Row& row : result->rows) {
        std::string line;
        for (const Value& v : row) line += (v.is_null() ? std::string("NULL") : format_value(v)) + "|";
        answer.rows.push_back(std::move(line));
      }
    } else {
      answer.rows = {"ERROR " + result.error().message()};
    }
    for (const std::string& line : answer.rows) answer.sort_values.push_back(line.substr(0, line.find('|')));
    return answer;
  }
};

TEST_F(IndexOrderTest, AgreesWithTheGeneralPath) {
  const std::uint64_t seed = roz::test::storage_seed("IndexOrderTest.AgreesWithTheGeneralPath");
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto maybe_null = [&](const std::string& v) { return pick(6) == 0 ? std::string("NULL") : v; };
  const std::vector<std::string> texts = {"'a'", "'A'", "'b'", "'ab'", "''", "'c'"};
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT, r REAL, w INTEGER)");
  exec("CREATE INDEX t_b ON t (b)");
  exec("CREATE INDEX t_ab ON t (a, b)");
  exec("CREATE INDEX t_s ON t (s)");
  exec("CREATE INDEX t_r ON t (r)");
  // A unique index keeps the primary key in the entry's value.
  exec("CREATE UNIQUE INDEX t_w ON t (w)");
  auto insert_row = [&](int id) {
    exec("INSERT INTO t VALUES (" + std::to_string(id) + ", " + maybe_null(std::to_string(pick(4))) + ", " +
         maybe_null(std::to_string(pick(30) - 5)) + ", " + maybe_null(texts[pick(6)]) + ", " +
         maybe_null(std::to_string(pick(20)) + ".5") + ", " + maybe_null(std::to_string(id * 3 % 1000)) + ")");
  };
  for (int i = 0; i < 600; ++i) insert_row(i);
  // A sort key, and the same value as an expression that no index serves.
  struct Key {
    const char* column;
    const char* expression;
  };
  const Key keys[] = {{"b", "b + 0"}, {"s", "s || ''"}, {"r", "r * 1"}, {"w", "w - 0"}};
  // A failing atom only where the walk and the general path test the same
  // rows: alone (another atom may choose a narrower path for the general
  // path) and without LIMIT (which may stop the walk before the failing row).
  auto atom = [&](bool may_fail) -> std::string {
    if (may_fail && pick(3) == 0) return "10 / (b - " + std::to_string(pick(40) - 5) + ") <> 1";
    switch (pick(9)) {
      case 0: return "b > " + std::to_string(pick(30) - 5);
      case 1: return "b <= " + std::to_string(pick(30) - 5);
      case 2: return "b BETWEEN " + std::to_string(pick(20)) + " AND " + std::to_string(pick(30));
      case 3: return "a = " + std::to_string(pick(4));
      case 4: return "s >= " + texts[pick(6)];
      case 5: return "id % " + std::to_string(pick(5) + 2) + " = 0";
      case 6: return "r < " + std::to_string(pick(20));
      case 7: return pick(2) == 0 ? "b IS NOT NULL" : "w > " + std::to_string(pick(900));
      default: return "id > " + std::to_string(pick(600));
    }
  };
  int walked = 0;
  int unsorted = 0;
  int covering = 0;
  auto compare = [&](int round) {
    const Key& key = keys[pick(4)];
    const std::string direction = pick(2) == 0 ? "" : " DESC";
    // Without LIMIT the walk saves the whole sort.
    std::string tail = pick(3) == 0 ? "" : " LIMIT " + std::to_string(pick(40));
    if (pick(3) == 0) tail += " OFFSET " + std::to_string(pick(20));
    std::string where;
    const int atoms = pick(3);
    for (int i = 0; i < atoms; ++i) where += (i == 0 ? " WHERE " : " AND ") + atom(atoms == 1 && tail.find("LIMIT") == std::string::npos);
    // The sort key and the primary key alone are in the index entry; the
    // lists of those columns alone (renamed, qualified, repeated) are
    // answered by the walk without the pipeline.
    const std::string k = key.column;
    const std::string lists[] = {k + ", id", k + ", id, a, b, s, r, w", k + " AS x, id", k + ", t.id, " + k,
                                 k + ", id AS i, t." + k + ", id"};
    const std::string columns = lists[pick(5)];
    const std::string ordered = "SELECT " + columns + " FROM t" + where + " ORDER BY " + key.column + direction + tail;
    const std::string general =
        "SELECT " + columns + " FROM t" + where + " ORDER BY " + key.expression + direction + tail;
    const Answer want = run(general);
    const Answer got = run(ordered);
    ASSERT_EQ(got.names, want.names) << ordered;
    ASSERT_EQ(got.sort_values, want.sort_values) << ordered << " (round " << round << ")";
    // Rows between the first and the last sort value are not tied at a
    // cut of OFFSET or LIMIT.
    auto settled = [](const Answer& a) {
      std::vector<std::string> rows;
      for (std::size_t i = 0; i < a.rows.size(); ++i) {
        if (a.sort_values[i] != a.sort_values.back() && a.sort_values[i] != a.sort_values.front()) {
          rows.push_back(a.rows[i]);
        }
      }
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    ASSERT_EQ(settled(got), settled(want)) << ordered;
    auto plan = connection_->execute("EXPLAIN " + ordered);
    ASSERT_TRUE(plan.has_value()) << ordered;
    const auto lines = take_rows(std::move(*plan)).rows;
    if (!lines.empty() && format_value(lines.front().front()).starts_with("INDEX ORDER")) ++walked;
    if (!lines.empty() && format_value(lines.front().front()).find("no sort") != std::string::npos) ++unsorted;
    if (!lines.empty() && format_value(lines.front().front()).find("COVERING") != std::string::npos) ++covering;
  };
  for (int round = 0; round < roz::test::rounds(300); ++round) {
    ASSERT_NO_FATAL_FAILURE(compare(round));
  }
  exec("BEGIN");
  for (int i = 0; i < 60; ++i) exec("DELETE FROM t WHERE id = " + std::to_string(pick(600)));
  for (int i = 600; i < 660; ++i) insert_row(i);
  exec("UPDATE t SET b = b + 7 WHERE id % 5 = 0");
  for (int round = 0; round < roz::test::rounds(100); ++round) {
    ASSERT_NO_FATAL_FAILURE(compare(round));
  }
  exec("ROLLBACK");
  // The comparison means something only when the walk answered often.
  EXPECT_GT(walked, roz::test::rounds(300) / 4);
  EXPECT_GT(unsorted, roz::test::rounds(400) / 40);
  EXPECT_GT(covering, roz::test::rounds(400) / 20);
}

}  // namespace
}  // namespace roz::sql
