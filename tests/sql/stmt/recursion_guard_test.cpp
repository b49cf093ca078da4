// Statements whose trees nest one level per arm of a set-operation chain,
// through every stage that walks them: they run, or they stop with the
// nesting error, on a normal stack and on a small one; they never overflow.
#include "sql/stmt/recursion_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/connection/connection.h"
#include "sql/parser/parser.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"
#include "support/small_stack.h"

namespace roz::sql {
namespace {

constexpr const char* kNestingError = "parse error: sql parser error: recursion limit exceeded";

std::string chain(std::string_view head, std::string_view op, int arms, std::string_view tail = "") {
  std::string sql(head);
  sql += "SELECT 1";
  for (int i = 1; i < arms; ++i) {
    sql += ' ';
    sql += op;
    sql += " SELECT 1";
  }
  sql += tail;
  return sql;
}

// "ran" or the error's text.
std::string outcome(Connection& c, const std::string& sql) {
  auto r = c.execute(sql);
  return r ? "ran" : r.error().message();
}

Connection open_connection() {
  auto c = Connection::open(test::memory_database());
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

TEST(RecursionGuard, LongChainsRunOrStopCleanly) {
  Connection c = open_connection();
  ASSERT_EQ(outcome(c, "CREATE VIEW chained AS " + chain("", "UNION ALL", 20000)), "ran");
  struct Case {
    std::string head, op, tail;
  };
  const Case cases[] = {
      {"", "UNION ALL", ""},
      {"", "UNION", ""},
      {"", "EXCEPT", ""},
      {"", "INTERSECT", ""},
      {"", "UNION ALL", " ORDER BY 1 LIMIT 1"},
      {"", "UNION SELECT 2 EXCEPT", ""},
      {"WITH w AS (", "UNION ALL", ") SELECT count(*) FROM w"},
      {"SELECT count(*) FROM (", "UNION ALL", ") AS d"},
      {"CREATE MATERIALIZED VIEW m AS ", "UNION ALL", ""},
  };
  for (int arms : {20000, 100000}) {
    for (const Case& k : cases) {
      const std::string sql = chain(k.head, k.op, arms, k.tail);
      const std::string got = outcome(c, sql);
      EXPECT_TRUE(got == "ran" || got == kNestingError) << k.head << k.op << k.tail << " x" << arms << ": " << got;
    }
  }
  EXPECT_EQ(outcome(c, "SELECT count(*) FROM chained"), kNestingError);
  // What fits still runs, with every arm's row.
  auto rows = c.query(chain("", "UNION ALL", 1000));
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->rows.size(), 1000u);
}

// A thread with a small stack stops a chain where its stack ends, and still
// runs a short one.
TEST(RecursionGuard, SmallStacksStopLongChains) {
  const std::size_t stack = (test::kSanitizedBuild ? 4096 : 512) * 1024;
  std::string long_chain, short_chain;
  ASSERT_TRUE(test::run_with_stack(stack, [&] {
    Connection c = open_connection();
    long_chain = outcome(c, chain("", "UNION ALL", 20000, " ORDER BY 1"));
    short_chain = outcome(c, chain("", "UNION", 20));
  }));
  EXPECT_EQ(long_chain, kNestingError);
  EXPECT_EQ(short_chain, "ran");
}

// EXPLAIN shows a chain of one operator as one level of its arms: its text
// grows with the statement.
TEST(RecursionGuard, ExplainOfAChainIsOneLevel) {
  Connection c = open_connection();
  for (int arms : {1000, 100000}) {
    auto plan = c.query(chain("EXPLAIN ", "UNION ALL", arms));
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_EQ(plan->rows.size(), static_cast<std::size_t>(arms) + 1);
    EXPECT_EQ(plan->rows[0][0].as_text(), "UNION ALL");
    for (std::size_t i = 1; i < plan->rows.size(); ++i) ASSERT_EQ(plan->rows[i][0].as_text(), "  CONSTANT ROW");
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Statements nested as deep as the parser takes them (as deep as PostgreSQL
// answers) run through every stage on the usual stack, and one level more
// is the nesting error.
TEST(RecursionGuard, NestingToTheParserLimitRuns) {
  Connection c = open_connection();
  ASSERT_EQ(outcome(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)"), "ran");
  ASSERT_EQ(outcome(c, "INSERT INTO t VALUES (1, 1)"), "ran");
  struct Shape {
    const char* what;
    std::string (*make)(int n);
  };
  const Shape shapes[] = {
      {"parentheses", [](int n) { return "SELECT " + repeat("(", n) + "x" + repeat(")", n) + " FROM t"; }},
      {"calls", [](int n) { return "SELECT " + repeat("abs(", n) + "x" + repeat(")", n) + " FROM t"; }},
      {"NOT", [](int n) { return "SELECT id FROM t WHERE " + repeat("NOT ", n) + "x = 2"; }},
      {"minus", [](int n) { return "SELECT " + repeat("- ", n) + "x FROM t"; }},
      {"CASE", [](int n) { return "SELECT " + repeat("CASE WHEN x = 1 THEN ", n) + "x" + repeat(" END", n) + " FROM t"; }},
      {"subqueries", [](int n) { return "SELECT " + repeat("(SELECT ", n) + "1" + repeat(")", n); }},
      {"derived tables",
       [](int n) { return "SELECT x FROM " + repeat("(SELECT x FROM ", n) + "t" + repeat(") AS s", n); }},
  };
  // The 8 MiB of a main thread's stack; sanitized builds take several times
  // the stack per level.
  const std::size_t stack = (test::kSanitizedBuild ? 64 : 8) * 1024 * 1024;
  ASSERT_TRUE(test::run_with_stack(stack, [&] {
    for (const Shape& shape : shapes) {
      EXPECT_EQ(outcome(c, shape.make(parser::kNestingLimit)), "ran") << shape.what;
      EXPECT_EQ(outcome(c, shape.make(parser::kNestingLimit + 1)), kNestingError) << shape.what;
    }
  }));
}

}  // namespace
}  // namespace roz::sql
