// The ordered index walk against the general path: random tables with
// NULLs and ties in the indexed columns (and a unique one), random WHEREs, ORDER BY an indexed
// column (or an index's second column after an equality on its first) or
// the primary key, ASC or DESC with or without LIMIT and OFFSET (small, or
// past much or all of the table), selecting columns the index
// holds or not, committed and inside a write transaction after each of its
// own deletes, inserts and updates of the ordered columns. The general path answers the same query sorted
// by an expression of the same value, which no index serves. Rows tied at
// a cut may differ, so both answers must give the same sequence of sort
// values and the same rows between the first and the last sort value.
//
// A cached statement keeps its walk's plan across runs where no parameter
// value can change it; the second test runs a few parameterised texts many
// times with random values while this connection and another change the
// schema (indexes made and dropped, columns added) and the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
  // The same for a parameterised text; an error is its one line.
  Answer run(const std::string& sql, const std::vector<Value>& params) {
    Answer answer;
    auto r = connection_->query(sql, params);
    if (!r) {
      answer.rows = {"ERROR " + r.error().message()};
      answer.sort_values = answer.rows;
      return answer;
    }
    for (const Row& row : r->rows) {
      std::string line;
      for (const Value& v : row) line += (v.is_null() ? std::string("NULL") : format_value(v)) + "|";
      answer.sort_values.push_back(line.substr(0, line.find('|')));
      answer.rows.push_back(std::move(line));
    }
    return answer;
  }
};

// Rows between the first and the last sort value are not tied at a cut of
// OFFSET or LIMIT.
std::vector<std::string> settled_rows(const std::vector<std::string>& sort_values,
                                      const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (sort_values[i] != sort_values.back() && sort_values[i] != sort_values.front()) rows.push_back(lines[i]);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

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
  const Key keys[] = {{"b", "b + 0"}, {"s", "s || ''"}, {"r", "r * 1"}, {"w", "w - 0"}, {"id", "id + 0"}};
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
  int walked_back_in_txn = 0;
  int key_walked = 0;
  int skipped_far = 0;
  bool in_txn = false;
  auto compare = [&](int round) {
    const Key& key = keys[pick(5)];
    const std::string direction = pick(2) == 0 ? "" : " DESC";
    // Without LIMIT the walk saves the whole sort.
    std::string tail = pick(3) == 0 ? "" : " LIMIT " + std::to_string(pick(40));
    const bool far = pick(4) == 0;
    if (pick(3) == 0) tail += " OFFSET " + std::to_string(far ? 100 + pick(600) : pick(20));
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
    ASSERT_EQ(settled_rows(got.sort_values, got.rows), settled_rows(want.sort_values, want.rows)) << ordered;
    auto plan = connection_->execute("EXPLAIN " + ordered);
    ASSERT_TRUE(plan.has_value()) << ordered << ": " << plan.error().message();
    const auto lines = take_rows(std::move(*plan)).rows;
    if (!lines.empty() && format_value(lines.front().front()).starts_with("INDEX ORDER")) ++walked;
    if (!lines.empty() && format_value(lines.front().front()).starts_with("PRIMARY KEY ORDER")) {
      ++key_walked;
      if (in_txn && direction == " DESC") ++walked_back_in_txn;
    }
    if (far && tail.find("OFFSET") != std::string::npos && !want.rows.empty()) ++skipped_far;
    if (in_txn && !lines.empty() && format_value(lines.front().front()).starts_with("INDEX ORDER DESC")) {
      ++walked_back_in_txn;
    }
    if (!lines.empty() && format_value(lines.front().front()).find("no sort") != std::string::npos) ++unsorted;
    if (!lines.empty() && format_value(lines.front().front()).find("COVERING") != std::string::npos) ++covering;
  };
  // Past its rounds the loop goes on (at most fourfold) until the key walk,
  // the rarest plan, has answered often enough for the comparison to mean
  // something, so a short sanitized run does not fail on an unlucky draw.
  const int key_walks_wanted = roz::test::rounds(420) / 30;
  for (int round = 0; round < roz::test::rounds(300) ||
                      (key_walked <= key_walks_wanted && round < 4 * roz::test::rounds(300));
       ++round) {
    ASSERT_NO_FATAL_FAILURE(compare(round));
  }
  // Inside a write transaction, after each batch of its own changes that
  // move rows in the orders of the indexes: deletes, inserts, updates of the
  // ordered columns (each unique value of w moved past every other).
  exec("BEGIN");
  in_txn = true;
  const std::vector<std::function<void()>> writes = {
      [&] {
        for (int i = 0; i < 60; ++i) exec("DELETE FROM t WHERE id = " + std::to_string(pick(600)));
      },
      [&] {
        for (int i = 600; i < 660; ++i) insert_row(i);
      },
      [&] { exec("UPDATE t SET b = b + 7 WHERE id % 5 = 0"); },
      [&] {
        exec("UPDATE t SET s = " + texts[pick(6)] + ", r = r + 3 WHERE id % 7 = " + std::to_string(pick(7)));
        exec("UPDATE t SET w = w + 1000 WHERE id % 4 = " + std::to_string(pick(4)));
      },
  };
  for (const auto& write : writes) {
    write();
    for (int round = 0; round < roz::test::rounds(30); ++round) {
      ASSERT_NO_FATAL_FAILURE(compare(round));
    }
  }
  exec("ROLLBACK");
  EXPECT_GT(walked_back_in_txn, roz::test::rounds(120) / 12);
  // The comparison means something only when the walk answered often.
  EXPECT_GT(walked, roz::test::rounds(300) / 4);
  EXPECT_GT(unsorted, roz::test::rounds(420) / 40);
  EXPECT_GT(covering, roz::test::rounds(420) / 20);
  EXPECT_GT(key_walked, key_walks_wanted);
  EXPECT_GT(skipped_far, 0);
}

TEST_F(IndexOrderTest, KeptWalksAgreeWithTheGeneralPathAcrossSchemaChanges) {
  const std::uint64_t seed =
      roz::test::storage_seed("IndexOrderTest.KeptWalksAgreeWithTheGeneralPathAcrossSchemaChanges");
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto other = Connection::open(db_);
  ASSERT_TRUE(other.has_value());
  auto exec_other = [&](const std::string& sql) {
    auto r = other->execute(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  };
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT, g INTEGER, w INTEGER)");
  exec("CREATE INDEX t_b ON t (b)");
  exec("CREATE INDEX t_ab ON t (a, b)");
  exec("CREATE INDEX t_s ON t (s)");
  exec("CREATE UNIQUE INDEX t_w ON t (w)");
  const std::vector<std::string> texts = {"'a'", "'b'", "'ab'", "''", "'c'", "NULL"};
  auto insert_row = [&](int id, bool on_other) {
    const std::string sql = "INSERT INTO t (id, a, b, s, g, w) VALUES (" + std::to_string(id) + ", " +
                            std::to_string(pick(4)) + ", " + (pick(8) == 0 ? "NULL" : std::to_string(pick(40))) +
                            ", " + texts[pick(6)] + ", " + std::to_string(pick(50)) + ", " +
                            std::to_string(id * 7 % 5000) + ")";
    if (on_other) {
      exec_other(sql);
    } else {
      exec(sql);
    }
  };
  for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(insert_row(i, false));
  // Which parameter a slot of a text draws.
  enum class Slot { Key, Column, Limit, Offset };
  struct Where {
    const char* text;
    std::vector<Slot> slots;
  };
  // Value-free shapes first; the rest have a plan that depends on values.
  const Where wheres[] = {{"", {}},
                          {" WHERE id > $1", {Slot::Key}},
                          {" WHERE $1 < id", {Slot::Key}},
                          {" WHERE id BETWEEN $1 AND $2", {Slot::Key, Slot::Key}},
                          {" WHERE g < $1", {Slot::Column}},
                          {" WHERE id <= $1 AND g <> $2", {Slot::Key, Slot::Column}},
                          {" WHERE id = $1", {Slot::Key}},
                          {" WHERE b > $1", {Slot::Column}},
                          {" WHERE a = $1", {Slot::Column}},
                          {" WHERE id IN ($1, $2)", {Slot::Key, Slot::Key}}};
  struct Key {
    const char* column;
    const char* expression;
  };
  const Key keys[] = {{"b", "b + 0"}, {"s", "s || ''"}, {"w", "w - 0"}};
  struct Text {
    std::string ordered;
    std::string general;
    std::vector<Slot> slots;
  };
  auto make_text = [&](const Key& key, const Where& where) {
    Text text{"", "", where.slots};
    const std::string columns = pick(2) == 0 ? std::string(key.column) + ", id" : std::string(key.column) + ", *";
    std::string tail = pick(2) == 0 ? "" : " DESC";
    switch (pick(5)) {
      case 0: break;
      case 1: tail += " LIMIT 10"; break;
      case 2: tail += " LIMIT 5 OFFSET 3"; break;
      case 3:
        tail += " LIMIT $" + std::to_string(text.slots.size() + 1);
        text.slots.push_back(Slot::Limit);
        break;
      default:
        tail += " LIMIT $" + std::to_string(text.slots.size() + 1) + " OFFSET $" +
                std::to_string(text.slots.size() + 2);
        text.slots.push_back(Slot::Limit);
        text.slots.push_back(Slot::Offset);
    }
    const std::string head = "SELECT " + columns + " FROM t" + where.text + " ORDER BY ";
    text.ordered = head + key.column + tail;
    text.general = head + key.expression + tail;
    return text;
  };
  // A few texts, each run many times, and always the plain top ten.
  std::vector<Text> pool = {make_text(keys[0], wheres[1])};
  pool.front().ordered = "SELECT b, * FROM t WHERE id > $1 ORDER BY b LIMIT 10";
  pool.front().general = "SELECT b, * FROM t WHERE id > $1 ORDER BY b + 0 LIMIT 10";
  pool.front().slots = {Slot::Key};
  while (pool.size() < 14) pool.push_back(make_text(keys[pick(3)], wheres[pick(static_cast<int>(std::size(wheres)))]));
  auto draw = [&](Slot slot) -> Value {
    switch (slot) {
      case Slot::Key:
        if (pick(12) == 0) return Value::null();
        return pick(10) == 0 ? Value::real(pick(400) + 0.5) : Value::integer(pick(420) - 10);
      case Slot::Column:
        if (pick(12) == 0) return Value::null();
        return Value::integer(pick(50) - 3);
      case Slot::Limit:
        if (pick(25) == 0) return Value::text("x");
        return Value::integer(pick(30) - 2);
      case Slot::Offset: return Value::integer(pick(12));
    }
    return Value::null();
  };
  bool b_indexed = true;
  bool g_indexed = false;
  bool bid_indexed = false;
  int added = 0;
  int next_id = 400;
  // A schema change or a write, from this connection or the other one.
  auto change = [&]() {
    const bool on_other = pick(2) == 0;
    auto run_change = [&](const std::string& sql) {
      if (on_other) {
        exec_other(sql);
      } else {
        exec(sql);
      }
    };
    switch (pick(6)) {
      case 0:
        run_change(b_indexed ? "DROP INDEX t_b" : "CREATE INDEX t_b ON t (b)");
        b_indexed = !b_indexed;
        break;
      case 1:
        run_change(g_indexed ? "DROP INDEX t_g" : "CREATE INDEX t_g ON t (g)");
        g_indexed = !g_indexed;
        break;
      case 2:
        run_change(bid_indexed ? "DROP INDEX t_bid" : "CREATE INDEX t_bid ON t (b, id)");
        bid_indexed = !bid_indexed;
        break;
      case 3:
        if (added < 4) {
          run_change("ALTER TABLE t ADD COLUMN c" + std::to_string(added) + " INTEGER DEFAULT " +
                     std::to_string(added));
          ++added;
        }
        break;
      case 4:
        for (int i = 0; i < 20; ++i) insert_row(next_id++, on_other);
        break;
      default: run_change("DELETE FROM t WHERE id % 13 = " + std::to_string(pick(13))); break;
    }
  };
  auto compare = [&](int round) {
    const Text& text = pool[pick(static_cast<int>(pool.size()))];
    std::vector<Value> params;
    for (Slot slot : text.slots) params.push_back(draw(slot));
    const Answer want = run(text.general, params);
    const Answer got = run(text.ordered, params);
    ASSERT_EQ(got.sort_values, want.sort_values) << text.ordered << " (round " << round << ")";
    ASSERT_EQ(settled_rows(got.sort_values, got.rows), settled_rows(want.sort_values, want.rows)) << text.ordered;
  };
  for (int round = 0; round < roz::test::rounds(1500); ++round) {
    if (pick(30) == 0) {
      ASSERT_NO_FATAL_FAILURE(change());
    }
    ASSERT_NO_FATAL_FAILURE(compare(round));
  }
}

}  // namespace
}  // namespace roz::sql
