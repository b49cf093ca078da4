// Table-change bookkeeping of the write path: what a statement that wrote
// rows reports, so that the caches kept beside tables (per-table results
// shared by the database's connections, persisted ANN segments) never
// outlive a change of the rows they describe.
//
// The schema cache collects for the current write transaction the tables
// changed other than by appends (`dirty_tables`) and, for tables that only
// received rows under a single INTEGER key, the lowest key added; the
// connection applies both when the transaction commits. An INSERT reports
// once, at its end; UPDATE, DELETE, ON CONFLICT DO UPDATE and DDL mark the
// table dirty directly. A persisted ANN segment of a changed table is
// dropped at once. An UPDATE that changes no input of the table's ANN
// indexes (row id, vector, filter column) does neither: the cached indexes
// stay current, where marking the table would make the next search rebuild
// them from every row. A DELETE of a table with an ANN index under a single
// INTEGER key reports the keys it deleted instead, which the commit takes
// out of the cached indexes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "tavex-ann/segment/ann_segment_header.h"
#include "txn/write_txn.h"

namespace roz::sql {

// "__annseg_{table}".
using tavex::ann_segment_table_name;

// Whether the primary key is exactly one column, of type INTEGER.
bool has_single_integer_key(const TableSchema& table);

// What an INSERT reports when it ends: with ON CONFLICT the table is dirty
// (rows may have been updated); under a single INTEGER key the lowest key
// written, when one was; otherwise dirty when it wrote a row.
void record_insert(SchemaCache& schema, std::string_view table, bool has_conflict_clause, bool single_integer_key,
                   bool key_seen, std::int64_t lowest_key, std::uint64_t rows_written);

// Drops the table's persisted ANN segment; a segment never persisted is no
// error.
std::expected<void, SqlError> drop_ann_segment_table(txn::WriteTxn& txn, std::string_view table);

// Whether one of the table's indexes is an ANN index.
bool has_ann_index(const TableSchema& table);

// Whether an UPDATE of the columns at `changed` can change what an ANN
// index of the table is built from: its row ids, its vector column or a
// filter column. A generated input counts as changed, since any assignment
// may recompute it.
bool changes_ann_input(const TableSchema& table, std::span<const std::size_t> changed);
// The same for the assigned columns; an unknown one counts as an input.
bool assigns_ann_input(const TableSchema& table, std::span<const Assignment> assignments);

// What an UPDATE or DELETE reports: the table is marked dirty unless it has an ANN
// index and `ann_input_changed` is false.
void record_row_changes(SchemaCache& schema, const TableSchema& table, bool ann_input_changed);

// What a DELETE of exactly these rows reports: for a table with an ANN
// index under a single INTEGER key, their keys, which the commit takes out
// of the cached indexes, so they stay; else the table is dirty.
std::expected<void, SqlError> record_row_deletes(SchemaCache& schema, const TableSchema& table,
                                                 std::span<const RowTarget> targets);

}  // namespace roz::sql
