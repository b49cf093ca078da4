// FROM-list shapes that join by their conditions only when planned so do
// work in proportion to their tables, never to the product of two of them:
// over tables of kRows rows, every shape allocates fewer blocks than one
// cross product of two tables would (one row each), and gives the rows its
// JOIN ... ON form gives.
#include <string>

#include <gtest/gtest.h>

#include "sql/connection/connection.h"
#include "sql/types/display.h"
#include "support/allocation_probe.h"
#include "support/catalog_fixture.h"

namespace roz::sql {
namespace {

constexpr int kRows = 600;

std::string rows_of(const QueryResult& result) {
  std::string out;
  for (const Row& row : result.rows) {
    for (const Value& v : row) out += format_value(v) + " ";
    out += "\n";
  }
  return out;
}

TEST(JoinShapeBounds, ConditionsJoinInsteadOfCrossing) {
  auto opened = Connection::open(test::memory_database());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Connection& c = *opened;
  for (const char* t : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(c.execute(std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY, x INTEGER, v INTEGER)"));
    for (int i = 0; i < kRows; ++i) {
      const std::vector<Value> row{Value::integer(i), Value::integer((i * 7) % kRows), Value::integer(i % 20)};
      ASSERT_TRUE(c.execute_params(std::string("INSERT INTO ") + t + " VALUES ($1, $2, $3)", row));
    }
  }
  struct Case {
    const char* shape;
    const char* sql;
    const char* joined;  // the same rows as JOIN ... ON (or a plain form)
  };
  const Case cases[] = {
      {"link through a LEFT JOIN",
       "SELECT count(*), sum(a.id) FROM a, b LEFT JOIN c ON b.x = c.id WHERE c.x = a.id AND a.v < 10",
       "SELECT count(*), sum(a.id) FROM b LEFT JOIN c ON b.x = c.id JOIN a ON c.x = a.id WHERE a.v < 10"},
      {"constant false", "SELECT count(*) FROM a, b WHERE 1 = 0", "SELECT 0"},
      {"NOT EXISTS of a table", "SELECT count(*) FROM a, b, c WHERE NOT EXISTS (SELECT 1 FROM d)", "SELECT 0"},
      {"LATERAL after linked tables",
       "SELECT count(*), sum(l.k) FROM a, b, LATERAL (SELECT b.v + 1 AS k) l WHERE a.x = b.id",
       "SELECT count(*), sum(b.v + 1) FROM a JOIN b ON a.x = b.id"},
      {"RIGHT JOIN the WHERE makes inner",
       "SELECT count(*), sum(c.id) FROM a CROSS JOIN b RIGHT JOIN c ON b.id = c.x WHERE a.id = b.x",
       "SELECT count(*), sum(c.id) FROM a JOIN b ON a.id = b.x JOIN c ON b.id = c.x"},
      {"equality in every branch of an OR",
       "SELECT count(*) FROM a, b WHERE (a.x = b.id AND b.v > 1) OR (a.x = b.id AND a.v = 5)",
       "SELECT count(*) FROM a JOIN b ON a.x = b.id WHERE b.v > 1 OR a.v = 5"},
      {"IN of one column", "SELECT count(*) FROM a, b WHERE a.x IN (b.id)",
       "SELECT count(*) FROM a JOIN b ON a.x = b.id"},
  };
  for (const Case& k : cases) {
    auto expected = c.query(k.joined);
    ASSERT_TRUE(expected.has_value()) << k.shape << ": " << expected.error().message();
    test::allocation_probe::start();
    auto got = c.query(k.sql);
    test::allocation_probe::stop();
    ASSERT_TRUE(got.has_value()) << k.shape << ": " << got.error().message();
    EXPECT_EQ(rows_of(*got), rows_of(*expected)) << k.shape;
    EXPECT_LT(test::allocation_probe::count.load(), kRows * kRows / 4) << k.shape;
  }
}

}  // namespace
}  // namespace roz::sql
