// The keyed diff of a materialised view's rows: REFRESH ... CONCURRENTLY
// compares the stored rows with the new result by key (the first column)
// and writes only what changed.
//
// A stored row whose key is gone is deleted, one whose values changed is
// rewritten, a new key is inserted; "changed" is the write path's identity
// test (`values_identical`: INTEGER 1 and REAL 1.0 differ), so the result is
// exactly what a full refresh stores. Every index entry of a deleted or
// rewritten row is removed before any new entry is added, so a unique value
// may move from one row to another. A result equal to the stored rows
// writes nothing at all: the table is not marked dirty and keeps its ANN
// segment. When a row was deleted or rewritten, the tables whose foreign
// keys reference the view's table are re-checked. Nothing is undone here:
// the caller's savepoint is.
//
// The new result is held as its rows and a map of their key bytes; stored
// rows are decoded one at a time and kept only when they change.
#pragma once

#include <expected>
#include <span>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// `DuplicateKey` for two new rows of one key, before anything is read; the
// row checks of `matview_row_key`.
std::expected<void, SqlError> diff_matview_rows(DdlContext& ctx, const TableSchema& backing,
                                                std::span<const Row> rows);

// Before the first change of a backing table's rows: the cancellation
// check, the dirty mark, and the ANN segment dropped when it has one.
std::expected<void, SqlError> prepare_matview_write(DdlContext& ctx, const TableSchema& backing);

}  // namespace roz::sql
