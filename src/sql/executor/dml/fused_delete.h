// The judged-in-place DELETE: a DELETE whose rows end when removed (a table
// without indexes, foreign keys either way or DELETE triggers, and no
// RETURNING) and whose WHERE the stored bytes decide over a full scan
// removes its rows without copying them out. One walk judges every row where
// it lies and packs the admitted keys into one buffer; once every row is
// judged, one sorted erase (WriteTxn::erase_sorted) removes them leaf by
// leaf. A row
// the bytes leave undecided, or any failure of the judging walk, declines
// before anything is written, and the caller's general path then runs the
// statement (and meets the same failure).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// The number of rows removed, or none when the statement does not qualify
// (nothing was written then). `ends_at_removal`: the caller found that
// nothing of the statement reads the removed rows.
std::expected<std::optional<std::uint64_t>, SqlError> delete_judged_in_place(txn::WriteTxn& txn, SchemaCache& schema,
                                                                            const TableSchema& table,
                                                                            const DeleteStmt& stmt,
                                                                            bool ends_at_removal);

}  // namespace roz::sql
