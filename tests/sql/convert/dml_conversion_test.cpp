#include "sql/convert/dml_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {


TEST(DmlConversion, InsertRefusalsInOrder) {
  // Each line drops the feature the line before reported.
  expect_statements({
      {"INSERT LOW_PRIORITY OR REPLACE IGNORE INTO t VALUES (1) AS r RETURNING a SETTINGS a = 1 FORMAT JSON",
       "unsupported: INSERT OR conflict policy"},
      {"INSERT LOW_PRIORITY IGNORE INTO t VALUES (1) AS r RETURNING a SETTINGS a = 1 FORMAT JSON",
       "unsupported: INSERT IGNORE"},
      {"INSERT LOW_PRIORITY INTO t VALUES (1) AS r RETURNING a SETTINGS a = 1 FORMAT JSON",
       "unsupported: INSERT proposed-row aliases"},
      {"INSERT LOW_PRIORITY INTO t VALUES (1) RETURNING a SETTINGS a = 1 FORMAT JSON", "unsupported: INSERT priority"},
      {"INSERT INTO t VALUES (1) RETURNING a SETTINGS a = 1 FORMAT JSON", "unsupported: INSERT SETTINGS"},
      {"INSERT INTO t VALUES (1) RETURNING a FORMAT JSON", "unsupported: INSERT FORMAT"},
      // Clauses the source query itself carries.
      {"INSERT INTO t VALUES (1) SETTINGS a = 1", "unsupported: query SETTINGS"},
      {"INSERT OVERWRITE TABLE t SELECT 1", "unsupported: INSERT OVERWRITE"},
      {"REPLACE INTO t VALUES (1)", "unsupported: REPLACE INTO"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "unsupported: INSERT OR conflict policy"},
      {"INSERT INTO t SET a = 1", "unsupported: INSERT SET assignments"},
      {"INSERT INTO t PARTITION (p = 1) VALUES (1)", "unsupported: INSERT PARTITION"},
      {"INSERT INTO TABLE FUNCTION f(1) VALUES (1)", "unsupported: INSERT into non-table object"},
      {"INSERT INTO t DEFAULT VALUES", R"x(Insert(InsertStmt { table: "t", source: Values([[]]) }))x"},
      {"INSERT INTO t VALUES (1) FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
      {"WITH c AS (SELECT 1) INSERT INTO t VALUES (1)",
       R"x(Select(SelectQuery { ctes: [CteDefinition { name: "c", body: Select(SelectStmt { columns: [Expr { expr: )x"
       R"x(Literal(Integer(1)) }] }) }], body: Insert(InsertStmt { table: "t", source: Values([[Literal(Integer(1))]]) }) }))x"},
      {"INSERT INTO t WITH c AS (SELECT 1) VALUES (1) ORDER BY 1", "unsupported: WITH on INSERT VALUES"},
      {"INSERT INTO t VALUES (1) ORDER BY 1", "unsupported: ORDER BY on INSERT VALUES"},
      {"INSERT INTO t VALUES (1) LIMIT 1", "unsupported: LIMIT/OFFSET on INSERT VALUES"},
      {"INSERT INTO t VALUES (DEFAULT)", "unsupported: expression: DEFAULT"},
      {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 2", "parse error: ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT"},
  });
}

TEST(DmlConversion, Insert) {
  expect_statements({
      {"INSERT INTO T (A, b) VALUES (1, 2), (3)",
       R"x(Insert(InsertStmt { table: "t", columns: ["a", "b"], source: Values([[Literal(Integer(1)), Literal(Integer(2))], )x"
       R"x([Literal(Integer(3))]]) }))x"},
      {"INSERT INTO t SELECT a FROM u ORDER BY a LIMIT 2",
       R"x(Insert(InsertStmt { table: "t", source: Select(SelectQuery { body: Select(SelectStmt { columns: [Expr { )x"
       R"x(expr: Column("a") }], from: "u", order_by: [OrderByItem { expr: Column("a") }], limit: Some(Literal(Integer(2))) }) }) }))x"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (A, B) DO NOTHING",
       R"x(Insert(InsertStmt { table: "t", source: Values([[Literal(Integer(1))]]), on_conflict: Some(OnConflictClause { )x"
       R"x(target: Some(Columns(["a", "b"])), action: DoNothing }) }))x"},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT Pk DO UPDATE SET V = excluded.v WHERE t.v < 3 RETURNING old.*, new.*",
       R"x(Insert(InsertStmt { table: "t", source: Values([[Literal(Integer(1))]]), on_conflict: Some(OnConflictClause { )x"
       R"x(target: Some(Constraint("pk")), action: DoUpdate { assignments: [("v", QualifiedColumn { table: "excluded", )x"
       R"x(column: "v" })], where_clause: Some(BinaryOp { left: QualifiedColumn { table: "t", column: "v" }, op: Lt, )x"
       R"x(right: Literal(Integer(3)) }) } }), returning: Some([AllFromOld, AllFromNew]) }))x"},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT s.c DO NOTHING",
       "parse error: qualified constraint names not supported"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET (a, b) = (1, 2)",
       "unsupported: tuple assignment in ON CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET v = (SELECT 1)", "unsupported: subqueries in ON CONFLICT"},
      {"INSERT INTO t VALUES (1) RETURNING EXISTS (SELECT 1)", "unsupported: subqueries in RETURNING"},
  });
}

TEST(DmlConversion, UpdateAndDelete) {
  expect_statements({
      {"UPDATE T SET A = 1, b.c = 2 WHERE x > 0",
       R"x(Update(UpdateStmt { table: "T", assignments: [("A", Literal(Integer(1))), ("b.c", Literal(Integer(2)))], )x"
       R"x(where_clause: Some(BinaryOp { left: Column("x"), op: Gt, right: Literal(Integer(0)) }) }))x"},
      {"UPDATE t SET (a, b) = (1, 2)", "unsupported: tuple assignment"},
      {"UPDATE t SET a = 1 FROM u", "unsupported: UPDATE FROM"},
      {"UPDATE OR REPLACE t SET a = 1 FROM `u`", "unsupported: UPDATE FROM"},
      {"UPDATE OR REPLACE t SET a = 1", "unsupported: UPDATE OR conflict policy"},
      {"UPDATE `t` SET a = 1 LIMIT 1", "unsupported: UPDATE LIMIT"},
      {"UPDATE (SELECT * FROM t) AS s SET a = 1", "unsupported: non-table UPDATE target"},
      {"UPDATE t JOIN u ON true SET a = 1", "unsupported: UPDATE with joined target"},
      {"UPDATE f(1) SET a = 1", "unsupported: UPDATE target function arguments"},
      {"UPDATE t TABLESAMPLE BERNOULLI (1) SET a = 1", "unsupported: TABLESAMPLE"},
      {"DELETE FROM t USING u", "unsupported: DELETE USING"},
      {"DELETE FROM t, u", "unsupported: multi-table DELETE"},
      {"DELETE t1 FROM t1 JOIN t2 ON true", "unsupported: multi-target DELETE"},
      {"DELETE FROM `t` ORDER BY a LIMIT 1", "unsupported: DELETE ORDER BY"},
      {"DELETE FROM `t` LIMIT 1", "unsupported: DELETE LIMIT"},
      {"DELETE FROM Log WHERE id = $1 RETURNING *",
       R"x(Delete(DeleteStmt { table: "Log", where_clause: Some(BinaryOp { left: Column("id"), op: Eq, right: Parameter(1) }), )x"
       R"x(returning: Some([AllColumns]) }))x"},
  });
}

TEST(DmlConversion, ReturningLists) {
  expect_statements({
      {"UPDATE t SET a = 1 RETURNING t.*", "unsupported: RETURNING t.* \u2014 only old.* and new.* qualified wildcards allowed"},
      {"UPDATE t AS x SET a = 1 RETURNING X.*", R"x(Update(UpdateStmt { table: "t", assignments: [("a", Literal(Integer(1)))], returning: Some([AllColumns]) }))x"},
      {"UPDATE t SET a = 1 RETURNING OLD.*, New.*",
       R"x(Update(UpdateStmt { table: "t", assignments: [("a", Literal(Integer(1)))], returning: Some([AllFromOld, AllFromNew]) }))x"},
      {"UPDATE t SET a = 1 RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"UPDATE t AS x SET a = 1 RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
      {"UPDATE t SET a = 1 RETURNING * EXCLUDE (a)", "unsupported: wildcard EXCLUDE"},
      {"UPDATE t SET a = 1 RETURNING old.* EXCLUDE (a)", "unsupported: wildcard EXCLUDE"},
      {"UPDATE t SET a = 1 RETURNING count(*)", "unsupported: aggregate functions are not allowed in RETURNING"},
      {"UPDATE t SET a = 1 RETURNING max(a, b)", "unsupported: aggregate functions are not allowed in RETURNING"},
      {"UPDATE t SET a = 1 RETURNING row_number() OVER ()", "unsupported: window functions are not allowed in RETURNING"},
      {"UPDATE t SET a = 1 RETURNING json_agg(a) AS j",
       R"x(Update(UpdateStmt { table: "t", assignments: [("a", Literal(Integer(1)))], returning: Some([Expr { expr: )x"
       R"x(Function { name: "JSON_AGG", args: [Column("a")] }, alias: Some("j") }]) }))x"},
      {"UPDATE t SET a = 1 RETURNING (a).*", "unsupported: expression.* in RETURNING"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
