// ALTER TABLE ADD COLUMN and DROP COLUMN, and the schema without a column.
//
// ADD COLUMN appends the column last; on a table with rows it refuses a
// NOT NULL column without DEFAULT and a STORED generated column (neither
// can be filled without rewriting rows), and an inline REFERENCES clause
// gets its backing index and has every existing row checked against it.
// DROP COLUMN refuses a key column and one that an index, a foreign key
// (either side), a table CHECK or a generated column still reads; the
// remaining columns keep their physical slots.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

// The schema built again from changed parts (its layout derived anew), the
// STRICT flag kept; a layout that cannot be represented is an internal
// fault, since every caller only keeps or shrinks the counts.
std::expected<TableSchema, SqlError> rebuild_schema(const TableSchema& like, std::vector<ColumnDef> columns,
                                                    std::vector<std::uint16_t> primary_key,
                                                    std::vector<IndexDef> indexes,
                                                    std::vector<StoredCheckConstraint> checks,
                                                    std::vector<ForeignKeyConstraint> foreign_keys,
                                                    std::vector<std::uint16_t> dropped);

// `table` is the lower-cased table name.
std::expected<void, SqlError> execute_add_column(DdlContext& ctx, const std::string& table,
                                                 const AlterTableOp::AddColumn& op);
std::expected<void, SqlError> execute_drop_column(DdlContext& ctx, const std::string& table,
                                                  const AlterTableOp::DropColumn& op);

// The schema without the non-key column at `position`: later positions move
// down by one everywhere (columns, key, index keys, ANN filters, foreign
// keys), the column's slot joins the dropped slots, and table CHECKs whose
// text names it are left out. A key column is an internal fault.
std::expected<TableSchema, SqlError> schema_without_column(const TableSchema& table, std::uint16_t position);

}  // namespace roz::sql
