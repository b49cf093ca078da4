#include "sql/convert/query_conversion.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(QueryConversion, OrderByPositionsAndAliases) {
  expect_select_blocks({
      {"SELECT a AS x, b FROM t ORDER BY 2",
       R"x(SelectStmt { columns: [Expr { expr: Column("a"), alias: Some("x") }, Expr { expr: Column("b") }], from: "t", )x"
       R"x(order_by: [OrderByItem { expr: Literal(Integer(2)), output_ordinal: Some(1) }] })x"},
      {"SELECT a, b FROM t ORDER BY +2 DESC",
       R"x(SelectStmt { columns: [Expr { expr: Column("a") }, Expr { expr: Column("b") }], from: "t", )x"
       R"x(order_by: [OrderByItem { expr: Literal(Integer(2)), output_ordinal: Some(1), descending: true }] })x"},
      {"SELECT a FROM t ORDER BY 5",
       R"x(SelectStmt { columns: [Expr { expr: Column("a") }], from: "t", )x"
       R"x(order_by: [OrderByItem { expr: Literal(Integer(5)), output_ordinal: Some(4) }] })x"},
      {"SELECT a FROM t ORDER BY 2.0",
       R"x(SelectStmt { columns: [Expr { expr: Column("a") }], from: "t", order_by: [OrderByItem { expr: Literal(Real(2.0)) }] })x"},
      {"SELECT a FROM t ORDER BY 0", "invalid value: ORDER BY position 0 out of range"},
      {"SELECT a FROM t ORDER BY -2", "invalid value: ORDER BY position -2 out of range"},
      {"SELECT a FROM t ORDER BY -9223372036854775808",
       "invalid value: ORDER BY position -9223372036854775808 out of range"},
      {"SELECT a FROM t ORDER BY +a", "unsupported: unary op: +"},
      {"SELECT a + 1 AS X FROM t ORDER BY x NULLS FIRST",
       R"x(SelectStmt { columns: [Expr { expr: BinaryOp { left: Column("a"), op: Add, right: Literal(Integer(1)) }, )x"
       R"x(alias: Some("X") }], from: "t", order_by: [OrderByItem { expr: BinaryOp { left: Column("a"), op: Add, )x"
       R"x(right: Literal(Integer(1)) }, output_name: Some("X"), nulls_first: Some(true) }] })x"},
      {"SELECT a AS k, b AS K FROM t ORDER BY k", "column 'k' is ambiguous"},
      {"SELECT a AS k FROM t ORDER BY t.k",
       R"x(SelectStmt { columns: [Expr { expr: Column("a"), alias: Some("k") }], from: "t", )x"
       R"x(order_by: [OrderByItem { expr: QualifiedColumn { table: "t", column: "k" } }] })x"},
  });
}

TEST(QueryConversion, SetOperations) {
  EXPECT_EQ(statement("SELECT 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 1"),
            "Select(SelectQuery { body: Compound(CompoundSelect { op: Union, all: true, "
            "left: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }] }), "
            "right: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(2)) }] }), "
            "order_by: [OrderByItem { expr: Literal(Integer(1)), output_ordinal: Some(0) }], "
            "limit: Some(Literal(Integer(1))) }) })");
  // Aliases are not resolved on a set operation.
  EXPECT_EQ(statement("SELECT a AS x FROM t EXCEPT SELECT b FROM u ORDER BY x"),
            "Select(SelectQuery { body: Compound(CompoundSelect { op: Except, "
            "left: Select(SelectStmt { columns: [Expr { expr: Column(\"a\"), alias: Some(\"x\") }], from: \"t\" }), "
            "right: Select(SelectStmt { columns: [Expr { expr: Column(\"b\") }], from: \"u\" }), "
            "order_by: [OrderByItem { expr: Column(\"x\") }] }) })");
  EXPECT_EQ(statement("SELECT 1 MINUS SELECT 2"), statement("SELECT 1 EXCEPT SELECT 2"));
  expect_statements({
      {"(SELECT 1) UNION (SELECT 2)", "unsupported: unsupported set expression"},
      {"VALUES (1)", "unsupported: unsupported set expression"},
      {"TABLE t", "unsupported: unsupported set expression"},
      {"SELECT 1 UNION BY NAME SELECT 2", "unsupported: BY NAME set operations"},
      {"SELECT 1 UNION SELECT 2 UNION ALL BY NAME SELECT 3", "unsupported: BY NAME set operations"},
      {"WITH d AS (DELETE FROM t RETURNING * ORDER BY 1) SELECT 1",
       "parse error: ORDER BY / LIMIT / OFFSET not allowed on DML CTE body"},
  });

  std::string chain = "SELECT 1";
  for (int i = 0; i < 20000; ++i) chain += " UNION SELECT a FROM t";
  auto r = parse_statement(chain, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->as<SelectQuery>().body.is<CompoundSelect>());
  EXPECT_EQ(statement(chain + " UNION SELECT t.a FROM u"), "column 't.a' not found");
}

TEST(QueryConversion, QueryAndSelectClauseRefusalsInOrder) {
  expect_select_blocks({
      {"SELECT * FROM t FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
      {"SELECT * FROM t FOR UPDATE", "unsupported: query locking clause"},
      {"SELECT * FROM t FOR UPDATE FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
      {"SELECT * FROM t FOR XML AUTO", "unsupported: query FOR clause"},
      {"SELECT * FROM t SETTINGS a = 1", "unsupported: query SETTINGS"},
      {"SELECT * FROM t FORMAT JSON", "unsupported: query FORMAT"},
      {"SELECT * FROM t |> WHERE a", "unsupported: query pipe operators"},
      {"SELECT a FROM t ORDER BY a INTERPOLATE", "unsupported: ORDER BY INTERPOLATE"},
      {"SELECT a FROM t LIMIT 1 BY a", "unsupported: LIMIT BY"},
      {"SELECT a FROM t ORDER BY ALL", "unsupported: ORDER BY ALL"},
      {"SELECT a FROM t ORDER BY a WITH FILL", "unsupported: ORDER BY WITH FILL"},
      // Back-ticks are the generic dialect's: the forms only it reads.
      {"SELECT HIGH_PRIORITY a FROM `t`", "unsupported: SELECT modifiers"},
      {"SELECT TOP 5 a FROM t QUALIFY a > 1", "unsupported: SELECT TOP"},
      {"SELECT a INTO u FROM t", "unsupported: SELECT INTO"},
      {"SELECT a FROM t LATERAL VIEW explode(b) v", "unsupported: LATERAL VIEW"},
      {"SELECT a FROM t PREWHERE a > 1", "unsupported: PREWHERE"},
      {"SELECT a FROM t CONNECT BY a = b", "unsupported: CONNECT BY"},
      {"SELECT a FROM t CLUSTER BY a", "unsupported: CLUSTER BY"},
      {"SELECT a FROM t DISTRIBUTE BY a", "unsupported: DISTRIBUTE BY"},
      {"SELECT a FROM t SORT BY a", "unsupported: SORT BY"},
      {"SELECT a FROM t WINDOW w AS (ORDER BY a)", "unsupported: WINDOW definitions"},
      {"SELECT a FROM t QUALIFY a > 1", "unsupported: QUALIFY"},
      {"SELECT AS VALUE a FROM t", "unsupported: SELECT value table mode"},
      {"FROM t", "unsupported: FROM without SELECT"},
      {"SELECT DISTINCT ON (a) a FROM t", "unsupported: DISTINCT ON"},
      {"SELECT a, count(*) FROM t GROUP BY ALL", "unsupported: GROUP BY ALL"},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", "unsupported: GROUP BY modifiers"},
      {"SELECT a FROM t GROUP BY ROLLUP (a)", "unsupported: expression: ROLLUP ((a))"},
      // Faults in FROM come before the select list, WHERE and GROUP BY.
      {"SELECT x IS TRUE FROM t TABLESAMPLE BERNOULLI (1)", "unsupported: TABLESAMPLE"},
      {"SELECT x IS TRUE FROM t WHERE a IS FALSE", "unsupported: expression: x IS TRUE"},
  });
}

TEST(QueryConversion, FromListsJoinsAndItems) {
  expect_select_blocks({
      {"SELECT DISTINCT * FROM a AS p, b JOIN c ON p.x = c.x",
       R"x(SelectStmt { columns: [AllColumns], from: "a", from_alias: Some("p"), joins: [JoinClause { join_type: Cross, )x"
       R"x(table: TableRef { name: "b" }, from_item: true }, JoinClause { join_type: Inner, table: TableRef { name: "c" }, on_clause: Some(BinaryOp { )x"
       R"x(left: QualifiedColumn { table: "p", column: "x" }, op: Eq, right: QualifiedColumn { table: "c", column: "x" } }) }], )x"
       R"x(distinct: true })x"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON true FULL JOIN c ON true CROSS JOIN d",
       R"x(SelectStmt { columns: [AllColumns], from: "a", joins: [JoinClause { join_type: Left, table: TableRef { name: "b" }, )x"
       R"x(on_clause: Some(Literal(Boolean(true))) }, JoinClause { join_type: FullOuter, table: TableRef { name: "c" }, )x"
       R"x(on_clause: Some(Literal(Boolean(true))) }, JoinClause { join_type: Cross, table: TableRef { name: "d" } }] })x"},
      {"SELECT * FROM a LEFT JOIN LATERAL (SELECT 1) s ON true",
       R"x(SelectStmt { columns: [AllColumns], from: "a", joins: [JoinClause { join_type: Left, table: TableRef { name: "s" }, )x"
       R"x(subquery: Some(DerivedTable { query: SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: )x"
       R"x(Literal(Integer(1)) }] }) }, lateral: true, alias: "s" }), on_clause: Some(Literal(Boolean(true))) }] })x"},
      {"SELECT * FROM a RIGHT JOIN LATERAL (SELECT 1) s ON true",
       "unsupported: LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"},
      {"SELECT * FROM a JOIN b USING (id)", "unsupported: join constraint: Using(id)"},
      {"SELECT * FROM a NATURAL JOIN b", "unsupported: join constraint: Natural"},
      {"SELECT * FROM a LEFT SEMI JOIN b ON true", "unsupported: join type: LeftSemi"},
      {"SELECT * FROM `a` GLOBAL JOIN b ON true", "unsupported: GLOBAL JOIN"},
      {"SELECT * FROM a JOIN JSON_TABLE(d, '$' COLUMNS (x INT PATH '$.x')) j ON true",
       "unsupported: JSON_TABLE on right side of JOIN"},
      {"SELECT * FROM a, JSON_TABLE(d, '$' COLUMNS (x INT PATH '$.x'))",
       "unsupported: JSON_TABLE in extra FROM positions not supported"},
      {"SELECT t.* FROM t", "unsupported: qualified wildcard (table.*)"},
      {"SELECT * ILIKE 'a%' FROM t", "unsupported: wildcard ILIKE"},
      {"SELECT * EXCLUDE (a) FROM t", "unsupported: wildcard EXCLUDE"},
      {"SELECT * EXCEPT (a) FROM t", "unsupported: wildcard EXCEPT"},
      {"SELECT * RENAME a AS b FROM t", "unsupported: wildcard RENAME"},
      {"SELECT * REPLACE (1 AS a) FROM t", "unsupported: wildcard REPLACE"},
      {"SELECT FROM t", R"x(SelectStmt { from: "t" })x"},
      {"SELECT a Alias, b AS \"B\" FROM t GROUP BY 1 HAVING count(*) > 1",
       R"x(SelectStmt { columns: [Expr { expr: Column("a"), alias: Some("Alias") }, Expr { expr: Column("b"), )x"
       R"x(alias: Some("B") }], from: "t", group_by: [Literal(Integer(1))], having: Some(BinaryOp { left: CountStar, )x"
       R"x(op: Gt, right: Literal(Integer(1)) }) })x"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
