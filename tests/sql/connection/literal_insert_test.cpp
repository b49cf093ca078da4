// The literal-INSERT recogniser: what it rewrites and what it leaves to the
// general path.
#include "sql/connection/literal_insert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/sql_values.h"

namespace roz::sql {
namespace {

TEST(LiteralInsert, Recognises) {
  struct Case {
    std::string sql;
    std::string rewritten;
    std::vector<Value> values;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES ('it''s', -1.5, TRUE, null, 42)", "INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
       {Value::text("it's"), Value::real(-1.5), Value::boolean(true), Value::null(), Value::integer(42)}},
      {"insert\tinto t (a, b) values(false,'x');;;;", "insert\tinto t (a, b) values ($1, $2)",
       {Value::boolean(false), Value::text("x")}},
      {"INSERT  INTO t VALUES ( -9223372036854775808 ) ; ", "INSERT  INTO t VALUES ($1)",
       {Value::integer(-9223372036854775807 - 1)}},
      {"INSERT INTO my_values VALUES ('')", "INSERT INTO my_values VALUES ($1)", {Value::text("")}},
  };
  for (const Case& c : cases) {
    auto m = match_literal_insert(c.sql);
    ASSERT_TRUE(m.has_value()) << c.sql;
    EXPECT_EQ(m->rewritten, c.rewritten);
    ASSERT_EQ(m->values.size(), c.values.size()) << c.sql;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_TRUE(test::identical(m->values[i], c.values[i])) << c.sql << " #" << i;
    }
  }
}

TEST(LiteralInsert, LeavesTheRestToTheGeneralPath) {
  for (const char* sql : {
           "INSERT INTO t VALUES (9223372036854775808)",
           "INSERT INTO t VALUES ('a'::text)",
           "INSERT INTO t VALUES (now())",
           "INSERT INTO t VALUES ($1)",
           "INSERT INTO t VALUES (1), (2)",
           "INSERT INTO t VALUES (1) RETURNING a",
           "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
           " INSERT INTO t VALUES (1)",
           "INSERT INTO t SELECT 1",
           "INSERT INTO t VALUES ()",
           "INSERT INTO t VALUES ('open)",
           "INSERT INTO t VALUES (1.)",
           "INSERT INTO t VALUES (1e5)",
           "INSERT INTO t VALUES (truex)",
           "INSERT INTO t VALUES (E'x')",
           "INSERT INTO t VALUES ((1))",
           "INSERT INTO t VALUES",
           "INSERTINTO t VALUES (1)",
           "UPDATE t SET a = 1",
       }) {
    EXPECT_FALSE(match_literal_insert(sql).has_value()) << sql;
  }
}

}  // namespace
}  // namespace roz::sql
