#include "sql/convert/scope_check.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {

struct Case {
  const char* sql;
  const char* strict;  // the result of a client's text
};

// Every failing case is accepted unchanged when the check is lenient.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string got = statement(c.sql);
    EXPECT_EQ(got, c.strict) << c.sql;
    std::string lenient = statement(c.sql, true);
    EXPECT_TRUE(lenient.find("not found") == std::string::npos && lenient.find("ambiguous") == std::string::npos)
        << c.sql << ": " << lenient;
  }
}

TEST(ScopeCheck, QualifiersResolveToOneVisibleSource) {
  expect_cases({
      // Qualifiers are lower-cased when converted, so only a bare table part
      // of a dotted name is rewritten (and keeps its written name).
      {"SELECT T.a FROM t",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: QualifiedColumn { table: "t", )x"
       R"x(column: "a" } }], from: "t" }) }))x"},
      {"SELECT t.a FROM t AS x", "column 't.a' not found"},
      {"SELECT main.users.a, users.b FROM main.users",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: QualifiedColumn { table: "main.users", )x"
       R"x(column: "a" } }, Expr { expr: QualifiedColumn { table: "main.users", column: "b" }, alias: Some("users.b") }], )x"
       R"x(from: "main.users" }) }))x"},
      {"SELECT 1 FROM t JOIN t ON t.a = 1", "parse error: table name \"t\" specified more than once"},
      {"SELECT 1 FROM t AS p JOIN t AS q ON p.a = q.a",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }], from: "t", )x"
       R"x(from_alias: Some("p"), joins: [JoinClause { join_type: Inner, table: TableRef { name: "t", alias: Some("q") }, )x"
       R"x(on_clause: Some(BinaryOp { left: QualifiedColumn { table: "p", column: "a" }, op: Eq, right: QualifiedColumn { )x"
       R"x(table: "q", column: "a" } }) }] }) }))x"},
      {"SELECT * FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.x = A.x)",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [AllColumns], from: "a", where_clause: Some(Exists { )x"
       R"x(subquery: SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }], from: "b", where_clause: Some(BinaryOp { )x"
       R"x(left: QualifiedColumn { table: "b", column: "x" }, op: Eq, right: QualifiedColumn { table: "a", column: "x" } }) } }) }) }))x"},
      {"SELECT * FROM a, (SELECT a.x) AS d", "column 'a.x' not found"},
      {"SELECT * FROM a, LATERAL (SELECT a.x) AS d",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [AllColumns], from: "a", joins: [JoinClause { join_type: )x"
       R"x(Cross, table: TableRef { name: "d" }, subquery: Some(DerivedTable { query: SelectQuery { body: Select(SelectStmt { )x"
       R"x(columns: [Expr { expr: QualifiedColumn { table: "a", column: "x" } }] }) }, lateral: true, alias: "d" }), )x"
       R"x(from_item: true }] }) }))x"},
      // An ON condition sees its own FROM item up to the source it joins.
      {"SELECT 1 FROM a, b JOIN c ON c.x = a.x", "parse error: invalid reference to FROM-clause entry for table 'a'"},
      {"SELECT 1 FROM a, b JOIN c ON c.x = (SELECT max(y) FROM d WHERE d.y = A.x)",
       "parse error: invalid reference to FROM-clause entry for table 'a'"},
      {"SELECT 1 FROM a JOIN b ON b.x = c.x, c", "column 'c.x' not found"},
      {"SELECT 1 FROM a JOIN b ON b.x = c.x JOIN c ON true", "column 'c.x' not found"},
      {"SELECT 1 FROM a CROSS JOIN b JOIN c ON c.x = a.x WHERE a.x = c.x",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }], from: "a", )x"
       R"x(joins: [JoinClause { join_type: Cross, table: TableRef { name: "b" } }, JoinClause { join_type: Inner, table: )x"
       R"x(TableRef { name: "c" }, on_clause: Some(BinaryOp { left: QualifiedColumn { table: "c", column: "x" }, op: Eq, )x"
       R"x(right: QualifiedColumn { table: "a", column: "x" } }) }], where_clause: Some(BinaryOp { left: QualifiedColumn { )x"
       R"x(table: "a", column: "x" }, op: Eq, right: QualifiedColumn { table: "c", column: "x" } }) }) }))x"},
      {"SELECT (SELECT 1 FROM b JOIN c ON c.x = a.x) FROM a",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: ScalarSubquery(SelectStmt { columns: [Expr { )x"
       R"x(expr: Literal(Integer(1)) }], from: "b", joins: [JoinClause { join_type: Inner, table: TableRef { name: "c" }, )x"
       R"x(on_clause: Some(BinaryOp { left: QualifiedColumn { table: "c", column: "x" }, op: Eq, right: QualifiedColumn { )x"
       R"x(table: "a", column: "x" } }) }] }) }], from: "a" }) }))x"},
      {"SELECT 1 FROM a JOIN f(a.x) AS g ON true",
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)) }], from: "a", )x"
       R"x(joins: [JoinClause { join_type: Inner, table: TableRef { name: "f", alias: Some("g"), args: Some([QualifiedColumn { )x"
       R"x(table: "a", column: "x" }]) }, on_clause: Some(Literal(Boolean(true))) }] }) }))x"},
      {"SELECT 1 FROM f(a.x) AS g, a", "column 'a.x' not found"},
      {"SELECT 1 UNION SELECT t.a FROM u", "column 't.a' not found"},
  });
}

TEST(ScopeCheck, DmlTargetsAndPseudoTables) {
  expect_cases({
      {"INSERT INTO t VALUES (t.a)", "column 't.a' not found"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v + T.v RETURNING old.v, new.v",
       R"x(Insert(InsertStmt { table: "t", source: Values([[Literal(Integer(1))]]), on_conflict: Some(OnConflictClause { )x"
       R"x(target: Some(Columns(["k"])), action: DoUpdate { assignments: [("v", BinaryOp { left: QualifiedColumn { table: )x"
       R"x("excluded", column: "v" }, op: Add, right: QualifiedColumn { table: "t", column: "v" } })] } }), returning: Some([)x"
       R"x(Expr { expr: QualifiedColumn { table: "old", column: "v" } }, Expr { expr: QualifiedColumn { table: "new", )x"
       R"x(column: "v" } }]) }))x"},
      {"INSERT INTO t VALUES (1) RETURNING excluded.v", "column 'excluded.v' not found"},
      {"UPDATE T SET a = t.a WHERE T.b = 1",
       R"x(Update(UpdateStmt { table: "T", assignments: [("a", QualifiedColumn { table: "t", column: "a" })], where_clause: )x"
       R"x(Some(BinaryOp { left: QualifiedColumn { table: "t", column: "b" }, op: Eq, right: Literal(Integer(1)) }) }))x"},
      {"DELETE FROM t WHERE u.a = 1", "column 'u.a' not found"},
      {"WITH d AS (DELETE FROM t WHERE t.a = 1 RETURNING t.a) SELECT d.a FROM d",
       R"x(Select(SelectQuery { ctes: [CteDefinition { name: "d", body: Delete(DeleteStmt { table: "t", where_clause: )x"
       R"x(Some(BinaryOp { left: QualifiedColumn { table: "t", column: "a" }, op: Eq, right: Literal(Integer(1)) }), )x"
       R"x(returning: Some([Expr { expr: QualifiedColumn { table: "t", column: "a" } }]) }) }], body: Select(SelectStmt { )x"
       R"x(columns: [Expr { expr: QualifiedColumn { table: "d", column: "a" } }], from: "d" }) }))x"},
  });
}

TEST(ScopeCheck, TriggerBodies) {
  expect_cases({
      {"CREATE TRIGGER tr AFTER INSERT ON t WHEN (NEW.a > 0) BEGIN INSERT INTO log VALUES (NEW.a, OLD.b); END",
       R"x(CreateTrigger(CreateTriggerStmt { name: "tr", timing: After, events: [Insert], target: "t", granularity: )x"
       R"x(ForEachRow, when_sql: Some("(NEW.a > 0)"), when_expr: Some(BinaryOp { left: QualifiedColumn { table: "new", )x"
       R"x(column: "a" }, op: Gt, right: Literal(Integer(0)) }), body_sql: "INSERT INTO log VALUES (NEW.a, OLD.b)", body: )x"
       R"x([Insert(InsertStmt { table: "log", source: Values([[QualifiedColumn { table: "new", column: "a" }, )x"
       R"x(QualifiedColumn { table: "old", column: "b" }]]) })] }))x"},
      // A table aliased new inside the body takes precedence over NEW.
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT New.a FROM u AS new; END",
       R"x(CreateTrigger(CreateTriggerStmt { name: "tr", timing: After, events: [Insert], target: "t", granularity: )x"
       R"x(ForEachRow, body_sql: "SELECT New.a FROM u AS new", body: [Select(SelectQuery { body: Select(SelectStmt { )x"
       R"x(columns: [Expr { expr: QualifiedColumn { table: "new", column: "a" } }], from: "u", )x"
       R"x(from_alias: Some("new") }) })] }))x"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT t.a FROM u; END", "column 't.a' not found"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
