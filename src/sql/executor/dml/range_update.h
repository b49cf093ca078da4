// The direct row rewrite of UPDATE: an UPDATE of a plain table rewrites the
// stored rows it changes from their bytes, instead of collecting old and new
// rows for the row mutation engine.
//
// The table qualifies when nothing beyond the row reads a column the
// statement changes (no index key or predicate, CHECK, foreign key either
// way or firing UPDATE trigger: update_reach.h), so that its indexes stay as
// they are, and when it has no VIRTUAL generated column; the statement has
// no RETURNING,
// assigns no key column, and its SET expressions and WHERE read only the
// row's own columns (no subquery, no qualified name, no aggregate form).
// The WHERE's access path must be a full scan, a primary-key lookup or a
// primary-key range. Anything else declines before a row is read, and the
// caller takes the general path.
//
// Two routes. In place: the WHERE is exactly a range on a one-column key and
// every assigned and STORED generated column is NOT NULL, of a fixed-width
// type (INTEGER, REAL, BOOLEAN, TIME, DATE, TIMESTAMP, INTERVAL) and
// without a DEFAULT other than a literal of its own type; the rows are
// changed where they lie in one walk of the range. Collect: the candidate
// pairs are copied out first, filtered by the WHERE over the decoded row
// unless the path alone decides (same truth rule as the general path),
// every new value computed, and only then written by one batch replace, so
// an error leaves every row as it was. Over the whole table the collect
// route copies nothing out: one walk judges the rows where they lie and
// computes the new bytes of those admitted, a second writes them in place
// once no row failed, with the same outcome.
//
// Each row gets its new value from a `RowRewrite` (row_rewrite.h):
// overwritten in its bytes when its cells keep their size, else re-encoded.
// Either way the stored bytes equal what the general path writes. In the
// in-place walk an integer SET list (integer_assignments.h) computes and
// writes its cells in the stored bytes without building the row; rows it
// declines go to the `RowRewrite`. A range on one INTEGER key with INTEGER
// bounds places each key by its integer instead of a decoded value. On the
// in-place route an error ends the walk; rows patched before it stay
// patched in the write transaction, which is then marked failed, so only a
// rollback remains.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sql/executor/dml/row_rewrite.h"
#include "sql/planner/access_path.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// The number of rows the statement changed, or none when it does not
// qualify (nothing was read or written then). `params` serve the WHERE.
std::expected<std::optional<std::uint64_t>, SqlError> write_updated_rows(txn::WriteTxn& txn, SchemaCache& schema,
                                                                        const UpdateStmt& stmt, const TableSchema& table,
                                                                        std::span<const Value> params);

// The walk itself, shared with the cached UPDATE plans: every row of the
// key range rewritten by the integer SET list where it compiles (over
// `params`) and serves the row, else by `rewrite` (with `fast` for its SET
// items); answers the number of rows changed. The caller has marked the
// table changed.
std::expected<std::uint64_t, SqlError> rewrite_key_range(txn::WriteTxn& txn, const TableSchema& table,
                                                         const AccessPath::PkRangeScan& range, RowRewrite& rewrite,
                                                         const RowRewrite::FastValue* fast = nullptr,
                                                         std::span<const Value> params = {});

// The collect route, shared with the cached UPDATE plans: the candidates
// of `path` (a full scan, a key lookup or a key range), those `where`
// rejects left out unless the path alone decides, each rewritten by
// `rewrite`, then one batch replace. None when the path or the WHERE is not
// one it serves; then nothing was read.
std::expected<std::optional<std::uint64_t>, SqlError> rewrite_collected_rows(
    txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, const AccessPath& path, const Expr* where,
    std::span<const Value> params, RowRewrite& rewrite, const RowRewrite::FastValue* fast = nullptr);

// Test hook, per thread: whether qualifying statements take the direct
// rewrite, here, in the cached UPDATE plans and in the in-place DO UPDATE
// of upserts (on by default).
void set_in_place_range_update(bool enabled);
bool in_place_range_update_enabled();

}  // namespace roz::sql
