// The row pass of the integrity check: the page walk below SQL proves that
// every page is sound, but not that every row in them decodes (a row an
// older build stored with text that is not UTF-8 passes every page check
// and fails every read of it).
//
// The pass reads one snapshot: its catalog, then every row of every table
// it names, in ascending order of the table names and in key order, each
// decoded as far as it is stored (the key columns and the stored cells; no
// DEFAULT or VIRTUAL column is evaluated, so a failing expression is not
// taken for a damaged row). A row that does not decode is one
// "row_decode_failed" finding, naming the table and the row's key values
// (or its key bytes in hexadecimal when the key itself does not decode),
// and the pass goes on; so is a row whose JSONB or TSVECTOR values hold
// text that is not UTF-8, which the rows' own decoding does not look into.
// A foreign key whose parent table the catalog does not hold is one
// "foreign_key_parent_missing" finding. The database's installed cancel
// token is polled at every row.
#pragma once

#include <expected>

#include "core/database.h"
#include "io/storage_error.h"
#include "txn/integrity/check.h"

namespace roz::sql {

// Appends the findings of the row pass; a storage error (Interrupted
// included) ends it.
std::expected<void, io::StorageError> check_stored_rows(core::Database& database,
                                                        txn::integrity::IntegrityReport& report);

// `Database::integrity_check` with the row pass.
std::expected<txn::integrity::IntegrityReport, io::StorageError> check_integrity(core::Database& database,
                                                                                 bool quiet,
                                                                                 txn::WriterPatience patience);

}  // namespace roz::sql
