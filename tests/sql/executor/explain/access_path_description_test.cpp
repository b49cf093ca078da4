#include "sql/executor/explain/access_path_description.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sql/planner/planner_test_util.h"

namespace roz::sql {
namespace {

using namespace testing;

TEST(AccessPathDescription, LinesByPathKind) {
  const TableSchema t = table_of("t", {column("a", ValueKind::Integer), column("b", ValueKind::Text),
                                       column("c", ValueKind::Integer), column("name", ValueKind::Text)},
                                 {0, 1}, {index_on("ix_cb", {"2", "1"}), index_on("by_lower", {"expr:lower(name)"})});
  const TableSchema single = table_of("s", {column("id", ValueKind::Integer), column("a", ValueKind::Integer)}, {0});
  struct Case {
    const TableSchema* table;
    const char* where;
    const char* alias;
    std::optional<std::uint64_t> rows;
    const char* line;
  };
  const Case cases[] = {
      {&t, nullptr, nullptr, std::nullopt, "SCAN TABLE t"},
      {&t, nullptr, "T", 42, "SCAN TABLE t rows=42"},
      {&t, nullptr, "T2", std::nullopt, "SCAN TABLE t AS t2"},
      {&t, "a = 1 AND b = 'x'", nullptr, std::nullopt, "SEARCH TABLE t USING PRIMARY KEY (a = 1, b = 'x')"},
      {&t, "a = 1", nullptr, 7, "SEARCH TABLE t USING PRIMARY KEY PREFIX (a = 1) of 7 rows"},
      {&t, "c = 2 AND b > 'm'", "x", std::nullopt, "SEARCH TABLE t AS x USING INDEX ix_cb (c = ?, b > ?)"},
      {&t, "c > 2 AND c <= 9", nullptr, std::nullopt, "SEARCH TABLE t USING INDEX ix_cb (c > ?, c <= ?)"},
      {&t, "lower(name) = 'q'", nullptr, std::nullopt, "SEARCH TABLE t USING INDEX by_lower"},
      {&single, "id BETWEEN 3 AND 9", nullptr, std::nullopt, "SEARCH TABLE s USING PRIMARY KEY RANGE (id >= 3, id <= 9)"},
      {&single, "id > 2.5", nullptr, std::nullopt, "SEARCH TABLE s USING PRIMARY KEY RANGE (id >= 3)"},
  };
  for (const Case& c : cases) {
    std::optional<Expr> where;
    if (c.where) where = where_of(c.where);
    const AccessPath path = plan_table_access(*c.table, where ? &*where : nullptr, false);
    const std::optional<std::string> alias = c.alias ? std::optional<std::string>(c.alias) : std::nullopt;
    EXPECT_EQ(describe_access_path(c.table->name, alias, path, *c.table, c.rows), c.line) << (c.where ? c.where : "");
  }
  AccessPath inverted{AccessPath::InvertedScan{}};
  EXPECT_EQ(describe_access_path("docs", std::nullopt, inverted, t, 3), "SEARCH TABLE docs USING INVERTED INDEX of 3 rows");
}

TEST(AccessPathDescription, SqlLiterals) {
  const std::uint8_t blob[] = {0, 1, 2};
  const float components[] = {1, 2, 3};
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value::null(), "NULL"},
      {Value::integer(-12), "-12"},
      {Value::real(1.0), "1"},
      {Value::real(2.5), "2.5"},
      {Value::real(0.1), "0.1"},
      {Value::real(1e6), "1000000"},
      {Value::real(1e-7), "0.0000001"},
      {Value::real(std::nan("")), "NaN"},
      {Value::real(-INFINITY), "-inf"},
      {Value::text("O'Brien"), "'O'Brien'"},
      {Value::blob(blob), "BLOB"},
      {Value::boolean(true), "true"},
      {Value::time(3723000000), "TIME '01:02:03'"},
      {Value::date(19753), "DATE '2024-01-31'"},
      {Value::timestamp(0), "TIMESTAMP '1970-01-01 00:00:00'"},
      {Value::interval(14, 3, 0), "INTERVAL '1 year 2 mons 3 days'"},
      {Value::json("{\"a\": 1}"), "JSON '{\"a\": 1}'"},
      {Value::jsonb(blob), "JSONB '<binary>'"},
      {Value::tsvector(blob), "TSVECTOR '<binary>'"},
      {Value::tsquery(blob), "TSQUERY '<binary>'"},
      {Value::array(std::vector<Value>{Value::integer(1), Value::text("a b")}), "{1,\"a b\"}"},
      {Value::vector(components), "VECTOR(3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_literal(c.value), c.text) << c.text;
}

TEST(AccessPathDescription, SubqueryLines) {
  struct Case {
    const char* sql;
    std::size_t lines;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE a IN (SELECT x FROM u) AND EXISTS (SELECT 1 FROM v)", 2},
      {"SELECT * FROM t WHERE x > ALL (SELECT y FROM u)", 0},
      {"SELECT (SELECT 1), coalesce((SELECT 2), 3), * FROM t GROUP BY a HAVING count(*) > (SELECT 4)", 3},
      {"SELECT * FROM t WHERE CASE WHEN EXISTS (SELECT 1) THEN 1 END = 1", 1},
      {"SELECT * FROM t", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    explain_subquery_lines(select_of(c.sql), lines);
    EXPECT_EQ(lines, std::vector<std::string>(c.lines, "SUBQUERY")) << c.sql;
  }
}

}  // namespace
}  // namespace roz::sql
