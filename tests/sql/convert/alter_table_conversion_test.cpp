#include "sql/convert/alter_table_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_support.h"

namespace roz::sql::testing {
namespace {

TEST(AlterTableConversion, Operations) {
  expect_statements({
      {"ALTER TABLE T ADD COLUMN Note TEXT DEFAULT 'x'",
       R"x(AlterTable(AlterTableStmt { table: "T", op: AddColumn { column: ColumnSpec { name: "Note", data_type: Text, )x"
       R"x(nullable: true, default_expr: Some(Literal(Text("x"), untyped)), default_sql: Some("'x'"), collation: Binary } } }))x"},
      {"ALTER TABLE IF EXISTS ONLY t ADD IF NOT EXISTS c INT REFERENCES P (Id)",
       R"x(AlterTable(AlterTableStmt { table: "t", op: AddColumn { column: ColumnSpec { name: "c", data_type: Integer, )x"
       R"x(nullable: true, collation: Binary }, foreign_key: Some(ForeignKeyDef { columns: ["c"], foreign_table: "p", )x"
       R"x(referred_columns: ["id"], on_delete: NoAction, on_update: NoAction }), if_not_exists: true } }))x"},
      {"ALTER TABLE t ADD COLUMN c INT UNIQUE", "unsupported: UNIQUE on ADD COLUMN"},
      {"ALTER TABLE t ADD COLUMN c INT GENERATED ALWAYS AS (random())",
       "unsupported: volatile function RANDOM() not allowed in GENERATED expression"},
      {"ALTER TABLE t ADD COLUMN c INT, ADD COLUMN d INT", "unsupported: ALTER TABLE with multiple operations"},
      {"ALTER TABLE t DROP COLUMN IF EXISTS Old CASCADE",
       R"x(AlterTable(AlterTableStmt { table: "t", op: DropColumn { name: "Old", if_exists: true } }))x"},
      {"ALTER TABLE t DROP COLUMN a, b", "unsupported: DROP COLUMN with multiple columns"},
      {"ALTER TABLE t RENAME COLUMN A TO B",
       R"x(AlterTable(AlterTableStmt { table: "t", op: RenameColumn { old_name: "A", new_name: "B" } }))x"},
      {"ALTER TABLE t RENAME TO S.U", R"x(AlterTable(AlterTableStmt { table: "t", op: RenameTable { new_name: "S.U" } }))x"},
      {"ALTER TABLE t DISABLE TRIGGER All", R"x(AlterTable(AlterTableStmt { table: "t", op: DisableAllTriggers }))x"},
      {"ALTER TABLE t ENABLE TRIGGER ALL", R"x(AlterTable(AlterTableStmt { table: "t", op: EnableAllTriggers }))x"},
      {"ALTER TABLE t ENABLE TRIGGER Audit_Log",
       R"x(AlterTable(AlterTableStmt { table: "t", op: EnableTrigger { name: "audit_log" } }))x"},
      {"ALTER TABLE t DISABLE TRIGGER \"Tr\"", R"x(AlterTable(AlterTableStmt { table: "t", op: DisableTrigger { name: "tr" } }))x"},
      {"ALTER TABLE t ADD CONSTRAINT c CHECK (a > 0)", "unsupported: ALTER TABLE operation: ADD CONSTRAINT c CHECK (a > 0)"},
      {"ALTER TABLE t ALTER COLUMN a SET NOT NULL", "unsupported: ALTER TABLE operation: ALTER COLUMN a SET NOT NULL"},
      {"ALTER TABLE t OWNER TO bob", "unsupported: ALTER TABLE operation: OWNER TO bob"},
      {"ALTER VIEW v RENAME TO w", "unsupported: statement type: ALTER VIEW v RENAME TO w"},
  });
}

}  // namespace
}  // namespace roz::sql::testing
