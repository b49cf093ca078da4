#include "sql/convert/alter_table_conversion.h"

#include <string>

#include "sql/convert/create_table_conversion.h"
#include "sql/convert/object_name.h"
#include "sql/parser/printer.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

namespace p = parser;

Converted<AlterTableOp> convert_operation(const p::AlterTableOperation& op) {
  using K = p::AlterTableOperation::Kind;
  switch (op.kind) {
    case K::AddColumn: {
      ROZ_CV_TRY(column, convert_column_def(op.column_def));
      if (column.unique) return refuse_unsupported("UNIQUE on ADD COLUMN");
      return AlterTableOp(AlterTableOp::AddColumn{std::move(column.spec), std::move(column.foreign_key), op.if_exists});
    }
    case K::DropColumn:
      if (op.names.size() > 1) return refuse_unsupported("DROP COLUMN with multiple columns");
      return AlterTableOp(AlterTableOp::DropColumn{op.names.front().value, op.if_exists});
    case K::RenameColumn:
      return AlterTableOp(AlterTableOp::RenameColumn{op.names[0].value, op.names[1].value});
    case K::RenameTable: return AlterTableOp(AlterTableOp::RenameTable{join_object_name(op.new_table_name)});
    case K::EnableTrigger:
    case K::DisableTrigger: {
      const bool enable = op.kind == K::EnableTrigger;
      const std::string& name = op.names.front().value;
      if (equals_ignoring_ascii_case(name, "all")) {
        if (enable) return AlterTableOp(AlterTableOp::EnableAllTriggers{});
        return AlterTableOp(AlterTableOp::DisableAllTriggers{});
      }
      if (enable) return AlterTableOp(AlterTableOp::EnableTrigger{ascii_lower(name)});
      return AlterTableOp(AlterTableOp::DisableTrigger{ascii_lower(name)});
    }
    default: return refuse_unsupported("ALTER TABLE operation: " + p::to_sql(op));
  }
}

}  // namespace

Converted<AlterTableStmt> convert_alter_table(const parser::AlterTable& alter) {
  AlterTableStmt out;
  out.table = join_object_name(alter.name);
  if (alter.operations.size() != 1) return refuse_unsupported("ALTER TABLE with multiple operations");
  ROZ_CV_TRY(op, convert_operation(alter.operations.front()));
  out.op = std::move(op);
  return out;
}

}  // namespace roz::sql
