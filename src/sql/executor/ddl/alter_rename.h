// ALTER TABLE RENAME COLUMN and RENAME TO: a new name, carried into
// everything that names the old one: stored expression texts of the table
// (column and table CHECKs, generated columns, index keys and predicates),
// foreign keys of the table and of the tables referencing it, the hidden
// index trees, the table's triggers, and the write transaction's deferred
// foreign-key checks of a renamed table (a check names its key by position,
// so a column rename leaves it valid). Rows are not touched: columns are
// stored by slot and indexes refer to them by position. New names are
// stored lower-cased.
//
// Every stored expression is rewritten before anything is written; when one
// cannot be, the statement fails and nothing changes.
#pragma once

#include <expected>
#include <string>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

// `table` is the lower-cased table name.
std::expected<void, SqlError> execute_rename_column(DdlContext& ctx, const std::string& table,
                                                    const AlterTableOp::RenameColumn& op);
std::expected<void, SqlError> execute_rename_table(DdlContext& ctx, const std::string& table,
                                                   const AlterTableOp::RenameTable& op);

}  // namespace roz::sql
