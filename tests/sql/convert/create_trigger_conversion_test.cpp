#include "sql/convert/create_trigger_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {

TEST(CreateTriggerConversion, Forms) {
  expect_statements({
      {"CREATE TRIGGER Tr AFTER UPDATE OF Price ON Items BEGIN UPDATE log SET n = n + 1; END",
       R"x(CreateTrigger(CreateTriggerStmt { name: "Tr", timing: After, events: [Update(["price"])], target: "Items", )x"
       R"x(granularity: ForEachRow, body_sql: "UPDATE log SET n = n + 1", body: [Update(UpdateStmt { table: "log", )x"
       R"x(assignments: [("n", BinaryOp { left: Column("n"), op: Add, right: Literal(Integer(1)) })] })] }))x"},
      {"CREATE OR REPLACE TRIGGER tr BEFORE INSERT OR DELETE ON t FOR EACH ROW DELETE FROM log",
       R"x(CreateTrigger(CreateTriggerStmt { name: "tr", timing: Before, events: [Insert, Delete], target: "t", granularity: ForEachRow, )x"
       R"x(body_sql: "DELETE FROM log", body: [Delete(DeleteStmt { table: "log" })] }))x"},
      {"CREATE TRIGGER tr AFTER INSERT ON t REFERENCING NEW TABLE AS fresh FOR EACH STATEMENT "
       "BEGIN INSERT INTO log SELECT * FROM fresh; DELETE FROM t; END",
       R"x(CreateTrigger(CreateTriggerStmt { name: "tr", timing: After, events: [Insert], target: "t", granularity: )x"
       R"x(ForEachStatement, referencing: Some(TransitionTables { new_table_alias: Some("fresh") }), body_sql: )x"
       R"x("INSERT INTO log SELECT * FROM fresh;DELETE FROM t", body: [Insert(InsertStmt { table: "log", source: )x"
       R"x(Select(SelectQuery { body: Select(SelectStmt { columns: [AllColumns], from: "fresh" }) }) }), )x"
       R"x(Delete(DeleteStmt { table: "t" })] }))x"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN DELETE FROM t; END",
       "unsupported: INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON v BEGIN DELETE FROM t; END",
       R"x(CreateTrigger(CreateTriggerStmt { name: "tr", timing: InsteadOf, events: [Insert], target: "v", granularity: )x"
       R"x(ForEachRow, body_sql: "DELETE FROM t", body: [Delete(DeleteStmt { table: "t" })] }))x"},
      {"CREATE TRIGGER tr BEFORE DELETE ON t EXECUTE FUNCTION f()",
       "parse error: CREATE TRIGGER body must contain BEGIN ... END or one or more statements"},
      {"CREATE TRIGGER tr AFTER TRUNCATE ON t BEGIN DELETE FROM u; END", "unsupported: TRUNCATE triggers are not supported"},
      // The generic dialect reads a trigger without timing or events; the conversion refuses them.
      {"CREATE TRIGGER tr INSERT ON `t` BEGIN DELETE FROM u; END",
       "parse error: CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF"},
      {"CREATE TRIGGER tr FOR INSERT ON `t` BEGIN DELETE FROM u; END",
       "parse error: CREATE TRIGGER requires BEFORE, AFTER, or INSTEAD OF"},
      {"CREATE TRIGGER tr AFTER ON `t` BEGIN DELETE FROM u; END",
       "parse error: CREATE TRIGGER requires at least one event (INSERT/UPDATE/DELETE)"},
      {"CREATE TRIGGER tr AFTER INSERT ON t WHEN (x IS TRUE) BEGIN DELETE FROM u; END", "unsupported: expression: x IS TRUE"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT * FROM u FOR UPDATE; END", "unsupported: query locking clause"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
