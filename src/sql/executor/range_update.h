// The in-place UPDATE over a primary-key range: an UPDATE of a plain table
// whose WHERE is exactly a range on its one-column primary key changes the
// stored rows where they lie, in one walk of the range, instead of
// collecting old and new rows for the row mutation engine.
//
// A plain table here has no secondary index (UNIQUE included), no foreign
// key in either direction, no CHECK, no enabled BEFORE or AFTER UPDATE
// trigger and no VIRTUAL generated column; the statement has no RETURNING,
// assigns no key column, and its SET expressions read only the row's own
// columns (no subquery, no qualified name, no aggregate form). Every
// assigned column and every STORED generated column must be NOT NULL, of a
// fixed-width type (INTEGER, REAL, BOOLEAN, TIME, DATE, TIMESTAMP,
// INTERVAL) and without a DEFAULT other than a literal of its own type.
// Anything else declines before a row is read, and the caller takes the
// general path.
//
// Each row of the range gets its new value from a `RowRewrite`
// (row_rewrite.h): overwritten inside the leaf when its cells keep their
// size, else re-encoded and written by one batch replace after the walk.
// Either way the stored bytes equal what the general path writes. An error
// ends the walk; rows patched before it stay patched in the write
// transaction, which is then marked failed, so only a rollback remains.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sql/planner/access_path.h"
#include "sql/executor/row_rewrite.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// The number of rows the statement changed, or none when it does not
// qualify (nothing was read or written then).
std::expected<std::optional<std::uint64_t>, SqlError> update_key_range_in_place(txn::WriteTxn& txn, SchemaCache& schema,
                                                                               const UpdateStmt& stmt,
                                                                               const TableSchema& table);

// The walk itself, shared with the cached UPDATE plans: every row of the
// key range rewritten by `rewrite` (with `fast` for its SET items); answers
// the number of rows changed. The caller has marked the table changed.
std::expected<std::uint64_t, SqlError> rewrite_key_range(txn::WriteTxn& txn, const TableSchema& table,
                                                         const AccessPath::PkRangeScan& range, RowRewrite& rewrite,
                                                         const RowRewrite::FastValue* fast = nullptr);

// Test hook, per thread: whether qualifying statements take the in-place
// route, here and in the cached UPDATE plans (on by default).
void set_in_place_range_update(bool enabled);
bool in_place_range_update_enabled();

}  // namespace roz::sql
