#include "sql/convert/dml_alias_scope.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(DmlAliasScope, StatementLevelReferences) {
  expect_statements({
      {"UPDATE t AS x SET a = x.a + 1 WHERE X.b = 2",
       R"x(Update(UpdateStmt { table: "t", assignments: [("a", BinaryOp { left: Column("a"), op: Add, right: )x"
       R"x(Literal(Integer(1)) })], where_clause: Some(BinaryOp { left: Column("b"), op: Eq, right: Literal(Integer(2)) }) }))x"},
      {"UPDATE t AS x SET a = 1 WHERE t.b = 2", "column 't.b' not found"},
      {"UPDATE t AS x SET a = 1 RETURNING x.a, old.a, new.a AS n",
       R"x(Update(UpdateStmt { table: "t", assignments: [("a", Literal(Integer(1)))], returning: Some([Expr { expr: )x"
       R"x(Column("a"), alias: Some("x.a") }, Expr { expr: QualifiedColumn { table: "old", column: "a" } }, Expr { expr: )x"
       R"x(QualifiedColumn { table: "new", column: "a" }, alias: Some("n") }]) }))x"},
      {"DELETE FROM t x WHERE x.k = 1 AND u.k = 2", "column 'u.k' not found"},
      {"INSERT INTO t AS x VALUES (1) ON CONFLICT (k) DO UPDATE SET v = x.v + excluded.v",
       R"x(Insert(InsertStmt { table: "t", source: Values([[Literal(Integer(1))]]), on_conflict: Some(OnConflictClause { )x"
       R"x(target: Some(Columns(["k"])), action: DoUpdate { assignments: [("v", BinaryOp { left: Column("v"), op: Add, )x"
       R"x(right: QualifiedColumn { table: "excluded", column: "v" } })] } }) }))x"},
      {"INSERT INTO t AS excluded VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v",
       "column 'excluded.v' is ambiguous"},
      {"INSERT INTO t AS x SELECT x.a FROM u", "column 'x.a' not found"},
      {"INSERT INTO t AS x SELECT u.a FROM u",
       R"x(Insert(InsertStmt { table: "t", source: Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { )x"
       R"x(expr: QualifiedColumn { table: "u", column: "a" } }], from: "u" }) }) }))x"},
      {"INSERT INTO t AS x VALUES (1) ON CONFLICT (k) DO UPDATE SET v = (SELECT 1)",
       "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
  });
}

TEST(DmlAliasScope, NestedSelectsAndHiddenQualifiers) {
  expect_statements({
      // Inside a subquery the alias becomes the table name.
      {"DELETE FROM t AS x WHERE EXISTS (SELECT 1 FROM u WHERE u.k = x.k)",
       R"x(Delete(DeleteStmt { table: "t", where_clause: Some(Exists { subquery: SelectStmt { columns: [Expr { expr: )x"
       R"x(Literal(Integer(1)) }], from: "u", where_clause: Some(BinaryOp { left: QualifiedColumn { table: "u", )x"
       R"x(column: "k" }, op: Eq, right: QualifiedColumn { table: "t", column: "k" } }) } }) }))x"},
      // A source named like the target would capture that name: it hides.
      {"DELETE FROM T AS x WHERE EXISTS (SELECT 1 FROM t WHERE t.k = x.k)",
       R"x(Delete(DeleteStmt { table: "T", where_clause: Some(Exists { subquery: SelectStmt { columns: [Expr { expr: )x"
       R"x(Literal(Integer(1)) }], from: "t", from_alias: Some("__kestrix_dml_scope_0"), where_clause: Some(BinaryOp { )x"
       R"x(left: QualifiedColumn { table: "__kestrix_dml_scope_0", column: "k" }, op: Eq, right: QualifiedColumn { )x"
       R"x(table: "t", column: "k" } }) } }) }))x"},
      {"UPDATE t AS x SET a = (SELECT max(new.v) FROM new) WHERE x.a > 0",
       R"x(Update(UpdateStmt { table: "t", assignments: [("a", ScalarSubquery(SelectStmt { columns: [Expr { expr: )x"
       R"x(Function { name: "MAX", args: [QualifiedColumn { table: "__kestrix_dml_scope_0", column: "v" }] }, )x"
       R"x(alias: Some("MAX(new.v)") }], from: "new", from_alias: Some("__kestrix_dml_scope_0") }))], )x"
       R"x(where_clause: Some(BinaryOp { left: Column("a"), op: Gt, right: Literal(Integer(0)) }) }))x"},
      // A derived table that is not LATERAL cannot see its siblings.
      {"DELETE FROM t AS x WHERE EXISTS (SELECT 1 FROM u, (SELECT u.a) AS d)", "column 'u.a' not found"},
      {"DELETE FROM t AS x WHERE EXISTS (SELECT * FROM u JOIN old ON true)",
       "unsupported: joined wildcard projection whose source qualifier captures a DML target alias"},
      {"DELETE FROM t AS x WHERE EXISTS (SELECT 1 FROM u JOIN U ON true)", "unsupported: duplicate source qualifier 'u'"},
      {"DELETE FROM t AS x WHERE EXISTS (WITH c AS (SELECT 1) SELECT 1)", "unsupported: CTEs in subqueries"},
      {"DELETE FROM t AS x WHERE EXISTS (SELECT 1 FROM (WITH d AS (DELETE FROM u RETURNING *) SELECT 1) AS s)",
       "unsupported: WITH-DML inside subqueries (PG forbids)"},
  });
}

// The counter skips names already in use in the statement.
TEST(DmlAliasScope, HiddenQualifiersAreUnique) {
  DmlAliasScope scope = new_dml_alias_scope("t", std::string("x"), DmlScopeContext::Where);
  scope.used_names.insert("__kestrix_dml_scope_0");
  auto r = parse_statement("SELECT 1 FROM t, old WHERE old.a = t.a", true);
  ASSERT_TRUE(r);
  SelectStmt& select = r->as<SelectQuery>().body.as<SelectStmt>();
  ASSERT_TRUE(rewrite_scope_select(scope, select));
  EXPECT_EQ(compact(render(select)),
            R"x(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }], from: "t", from_alias: Some("__kestrix_dml_scope_1"), )x"
            R"x(joins: [JoinClause { join_type: Cross, table: TableRef { name: "old", alias: Some("__kestrix_dml_scope_2") }, from_item: true }], )x"
            R"x(where_clause: Some(BinaryOp { left: QualifiedColumn { table: "__kestrix_dml_scope_2", column: "a" }, op: Eq, )x"
            R"x(right: QualifiedColumn { table: "__kestrix_dml_scope_1", column: "a" } }) })x");
}

}  // namespace
}  // namespace roz::sql::testing
