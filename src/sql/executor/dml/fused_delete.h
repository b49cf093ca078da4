// The judged-in-place DELETE: a DELETE whose rows end when removed (no
// foreign key either way, no DELETE trigger, no RETURNING; indexes other
// than ANN ones allowed) and whose WHERE the stored bytes decide over a full
// scan removes its rows without copying them out. One walk judges every row
// where it lies; the keys of admitted rows, and of their index entries (from
// the decoded row), are packed per tree. Once every row is judged, one sorted
// erase per index tree and one for the table remove them (key_batch.h), as
// the general path's sorted removal does. A row the bytes leave undecided,
// an admitted row that does not decode or whose index entries cannot be
// named, or any failure of the walk, declines before anything is written,
// and the caller's general path then runs the statement (and meets the same
// failure).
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
// (nothing was written then). `ends_at_removal`: the caller found that a
// removed row has no work beyond its index entries.
std::expected<std::optional<std::uint64_t>, SqlError> delete_judged_in_place(txn::WriteTxn& txn, SchemaCache& schema,
                                                                            const TableSchema& table,
                                                                            const DeleteStmt& stmt,
                                                                            bool ends_at_removal);

}  // namespace roz::sql
