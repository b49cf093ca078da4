// Converting ALTER TABLE: exactly one operation per statement, out of ADD
// COLUMN, DROP COLUMN, RENAME COLUMN, RENAME TO and enabling or disabling
// triggers. Every other operation is refused showing the operation; a UNIQUE
// option on an added column is refused too, as nothing would enforce it.
#pragma once

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

Converted<AlterTableStmt> convert_alter_table(const parser::AlterTable& alter);

}  // namespace roz::sql
