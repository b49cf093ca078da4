// Joins whose sources are read through the WHERE and ON conjuncts that read
// them alone, against the same queries with every such conjunct made to
// read the other source too (OR a condition that is never true), so that no
// source is filtered before the join: random tables with NULLs, every join
// kind, conjuncts on either side and across, committed and inside a write
// transaction with changes of its own, each query run twice (the second
// time its cached plan may lend the joined tables); rows compared as
// sorted sets, errors by message.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/connection_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

class JoinFilterTest : public roz::test::ConnectionFixture {
 protected:
  std::vector<std::string> run(const std::string& sql) {
    std::vector<std::string> rows = row_lines(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(JoinFilterTest, AgreesWithUnfilteredSources) {
  const std::uint64_t seed = roz::test::storage_seed("JoinFilterTest.AgreesWithUnfilteredSources");
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto maybe_null = [&](const std::string& v) { return pick(5) == 0 ? std::string("NULL") : v; };
  exec("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s TEXT)");
  exec("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER, v INTEGER)");
  exec("CREATE INDEX b_v ON b (v)");
  const char* texts[] = {"'x'", "'y'", "'z'"};
  auto insert_rows = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      exec("INSERT INTO a VALUES (" + std::to_string(i) + ", " + maybe_null(std::to_string(pick(6))) + ", " +
           maybe_null(texts[pick(3)]) + ")");
      exec("INSERT INTO b VALUES (" + std::to_string(i) + ", " + maybe_null(std::to_string(pick(40))) + ", " +
           maybe_null(std::to_string(pick(10))) + ")");
    }
  };
  insert_rows(0, 40);
  // A condition on one side, written so that it reads only that side, and
  // the same truth value written to read the other side as well.
  auto side_condition = [&](bool on_a) -> std::string {
    if (on_a) {
      switch (pick(5)) {
        case 0: return "a.id < " + std::to_string(pick(40));
        case 1: return "a.k = " + std::to_string(pick(6));
        case 2: return "a.s IS NULL";
        case 3: return "coalesce(a.k, 0) > " + std::to_string(pick(5));
        default: return "a.s <> " + std::string(texts[pick(3)]);
      }
    }
    switch (pick(5)) {
      case 0: return "b.id >= " + std::to_string(pick(40));
      case 1: return "b.v BETWEEN " + std::to_string(pick(5)) + " AND " + std::to_string(pick(10));
      case 2: return "b.v IS NULL";
      case 3: return "b.a_id % 3 = " + std::to_string(pick(3));
      default: return "b.v = " + std::to_string(pick(10));
    }
  };
  auto opaque = [](const std::string& condition, bool on_a) {
    const std::string other = on_a ? "b.id" : "a.id";
    return "(" + condition + " OR (" + other + " IS NULL AND " + other + " IS NOT NULL))";
  };
  const char* kinds[] = {"JOIN", "CROSS JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  int filtered = 0;
  auto compare = [&](int round) {
    const std::string kind = kinds[pick(5)];
    std::string on_pushed;
    std::string on_plain;
    if (kind != "CROSS JOIN") {
      on_pushed = " ON a.k = b.a_id % 6";
      on_plain = on_pushed;
      if (pick(2) == 0) {
        const bool on_a = pick(2) == 0;
        const std::string c = side_condition(on_a);
        on_pushed += " AND " + c;
        on_plain += " AND " + opaque(c, on_a);
      }
    }
    std::string where_pushed;
    std::string where_plain;
    const int atoms = pick(3);
    for (int i = 0; i < atoms; ++i) {
      const bool on_a = pick(2) == 0;
      const std::string c = pick(5) == 0 ? "a.id <= b.id" : side_condition(on_a);
      const std::string glue = i == 0 ? " WHERE " : " AND ";
      where_pushed += glue + c;
      where_plain += glue + (c == "a.id <= b.id" ? c : opaque(c, on_a));
    }
    if (atoms > 0 || on_pushed != on_plain) ++filtered;
    const std::string select = "SELECT a.id, a.k, a.s, b.id, b.a_id, b.v FROM a " + kind + " b";
    const std::string pushed = select + on_pushed + where_pushed;
    const std::string plain = select + on_plain + where_plain;
    const std::vector<std::string> want = run(plain);
    ASSERT_EQ(run(pushed), want) << pushed << " (round " << round << ")";
    // Again, now that the statement's plan may hold the joined tables.
    ASSERT_EQ(run(pushed), want) << pushed << " (round " << round << ", repeated)";
    const std::string counted = "SELECT count(*), sum(b.v) FROM a " + kind + " b";
    ASSERT_EQ(run(counted + on_pushed + where_pushed), run(counted + on_plain + where_plain)) << pushed;
  };
  for (int round = 0; round < roz::test::rounds(200); ++round) ASSERT_NO_FATAL_FAILURE(compare(round));
  exec("BEGIN");
  insert_rows(40, 50);
  exec("DELETE FROM b WHERE id % 7 = 0");
  exec("UPDATE a SET k = k + 1 WHERE id % 3 = 0");
  for (int round = 0; round < roz::test::rounds(60); ++round) ASSERT_NO_FATAL_FAILURE(compare(round));
  exec("ROLLBACK");
  EXPECT_GT(filtered, roz::test::rounds(200) / 2);
}

}  // namespace
}  // namespace roz::sql
