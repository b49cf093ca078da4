#include "sql/convert/from_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(FromConversion, TablesAndTableFunctions) {
  expect_select_blocks({
      {"SELECT * FROM Main.\"Users\" u",
       R"x(SelectStmt { columns: [AllColumns], from: "Main.Users", from_alias: Some("u") })x"},
      {"SELECT * FROM generate_series(1, 3) AS g",
       R"x(SelectStmt { columns: [AllColumns], from: "generate_series", from_alias: Some("g"), )x"
       R"x(from_args: Some([Literal(Integer(1)), Literal(Integer(3))]) })x"},
      {"SELECT * FROM f()", R"x(SelectStmt { columns: [AllColumns], from: "f", from_args: Some([]) })x"},
      {"SELECT * FROM f(x => 1)", "unsupported: non-positional table function argument"},
      {"SELECT * FROM f(*)", "unsupported: non-positional table function argument"},
      {"SELECT * FROM t AS x (a, b)", "unsupported: table column aliases"},
      {"SELECT * FROM t TABLESAMPLE BERNOULLI (10)", "unsupported: TABLESAMPLE"},
      {"SELECT * FROM f(1) WITH ORDINALITY", "unsupported: WITH ORDINALITY"},
      {"SELECT * FROM `t` WITH (NOLOCK)", "unsupported: table hints"},
      {"SELECT * FROM `t` FOR SYSTEM_TIME AS OF 1", "unsupported: table version"},
      {"SELECT * FROM `t` PARTITION (p1)", "unsupported: table partitions"},
      {"SELECT * FROM `t` USE INDEX (i)", "unsupported: table index hints"},
      {"SELECT * FROM `f`(a, SETTINGS k = 1)", "unsupported: table function SETTINGS"},
      {"SELECT * FROM UNNEST(arr)", "unsupported: non-table FROM source"},
      {"SELECT * FROM TABLE(f(1))", "unsupported: non-table FROM source"},
      {"SELECT * FROM LATERAL f(1)", "unsupported: LATERAL table function: f"},
      {"SELECT * FROM t, LATERAL jsonb_each(t.j) e", "unsupported: LATERAL table function: jsonb_each"},
      {"SELECT * FROM (a JOIN b ON true)", "unsupported: non-table FROM source"},
  });
}

TEST(FromConversion, DerivedTables) {
  expect_select_blocks({
      {"SELECT * FROM (SELECT 1) AS s",
       R"x(SelectStmt { columns: [AllColumns], from: "s", from_subquery: Some(DerivedTable { query: SelectQuery { )x"
       R"x(body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }] }) }, alias: "s" }) })x"},
      {"SELECT * FROM (SELECT 1)", "unsupported: derived table requires alias"},
      {"SELECT * FROM (SELECT 1) AS s (a)", "unsupported: table column aliases"},
      {"SELECT * FROM (SELECT 1) AS s TABLESAMPLE BERNOULLI (1)", "unsupported: TABLESAMPLE"},
      {"SELECT * FROM (WITH x AS (SELECT 1) DELETE FROM t RETURNING *) AS s",
       "unsupported: INSERT, UPDATE or DELETE as a derived table"},
      {"SELECT * FROM (WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d) AS s",
       "unsupported: WITH-DML inside subqueries (PG forbids)"},
  });
}

TEST(FromConversion, JsonTable) {
  expect_select_blocks({
      {"SELECT * FROM JSON_TABLE(doc, '$.items[*]' COLUMNS (id INT PATH '$.id' NULL ON EMPTY, n FOR ORDINALITY, "
       "ok BOOLEAN EXISTS PATH '$.ok', NESTED PATH '$.tags[*]' COLUMNS (tag TEXT PATH '$')))",
       R"x(SelectStmt { columns: [AllColumns], from: "json_table", from_json_table: Some(JsonTableSpec { )x"
       R"x(source: Column("doc"), root_path: "$.items[*]", columns: [Named { name: "id", ty: Integer, path: "$.id" }, )x"
       R"x(Ordinality { name: "n" }, Named { name: "ok", ty: Boolean, path: "$.ok", exists: true }, )x"
       R"x(Nested { path: "$.tags[*]", columns: [Named { name: "tag", ty: Text, path: "$" }] }] }) })x"},
      {"SELECT * FROM JSON_TABLE(doc, $$$$ COLUMNS (n FOR ORDINALITY)) AS J",
       R"x(SelectStmt { columns: [AllColumns], from: "J", from_json_table: Some(JsonTableSpec { )x"
       R"x(source: Column("doc"), columns: [Ordinality { name: "n" }] }) })x"},
      {"SELECT * FROM JSON_TABLE(doc, 1 COLUMNS (n FOR ORDINALITY))",
       "unsupported: JSON_TABLE path must be a string literal, got: 1"},
      {"SELECT * FROM JSON_TABLE(doc, E'$.a' COLUMNS (n FOR ORDINALITY))",
       "unsupported: JSON_TABLE path must be a string literal, got: E'$.a'"},
      {"SELECT * FROM JSON_TABLE(doc, '$' COLUMNS (a INT PATH 2))",
       "unsupported: JSON_TABLE path must be a string literal, got: 2"},
      {"SELECT * FROM JSON_TABLE(doc, '$' COLUMNS (a NUMERIC PATH '$'))", "unsupported: data type: NUMERIC"},
      {"SELECT * FROM JSON_TABLE(doc, '$' COLUMNS (a INT PATH '$')) AS j (x)", "unsupported: table column aliases"},
  });
}

TEST(FromConversion, CommonTableExpressions) {
  EXPECT_EQ(statement("WITH RECURSIVE X(A, B) AS (SELECT 1, 2) SELECT * FROM x"),
            "Select(SelectQuery { ctes: [CteDefinition { name: \"x\", column_aliases: [\"a\", \"b\"], body: Select("
            "SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }, Expr { expr: Literal(Integer(2)) }] }) }], "
            "recursive: true, body: Select(SelectStmt { columns: [AllColumns], from: \"x\" }) })");
  expect_statements({
      {"WITH A AS (SELECT 1), a AS (SELECT 2) SELECT * FROM a", "duplicate CTE name: 'a'"},
      {"WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x", "unsupported: CTE materialization directive"},
      {"WITH x AS (WITH y AS (SELECT 1) SELECT * FROM y) SELECT * FROM x", "unsupported: nested WITH in CTE body"},
      {"WITH x AS (SELECT 1 FETCH FIRST 1 ROWS ONLY) SELECT * FROM x", "unsupported: FETCH"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
