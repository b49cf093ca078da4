// Converting CREATE TABLE and column definitions.
//
// Names of the table, its columns and constraints keep their written case;
// the column lists of UNIQUE and FOREIGN KEY and the referenced table and
// columns are ASCII-lowercased. DEFAULT, CHECK and GENERATED expressions are
// converted and also kept as the printer's SQL text, which the catalog stores
// and binds again. Nothing is checked against the catalog here: duplicate
// columns, a missing primary key and foreign keys to missing tables are the
// executor's to refuse. Forms whose meaning would be lost are refused by
// name: table-level UNIQUE or PRIMARY KEY over anything but plain column
// names, and CREATE TABLE ... AS, LIKE and CLONE.
#pragma once

#include <optional>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

struct ConvertedColumn {
  ColumnSpec spec;
  std::optional<ForeignKeyDef> foreign_key;  // a REFERENCES option
  bool primary_key = false;
  bool unique = false;
};

Converted<ConvertedColumn> convert_column_def(const parser::ColumnDef& column);

Converted<CreateTableStmt> convert_create_table(const parser::CreateTable& create);

}  // namespace roz::sql
