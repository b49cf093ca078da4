// Region-key reconciliation at open: a region key slot written live for a
// region whose row never committed (a crash inside region creation) holds
// a key nothing can use; it is tombstoned once, at the next engine open.
//
// Erasure is irreversible, so it happens only on positive evidence: the
// slot is live and its owner row is provably absent (no row has the
// region id, or the row reads cleanly and its own key is live in another
// slot). A row that disagrees with its live slot in any other way (another
// generation, no generation, not encrypted), a cell that does not decode,
// or a region key store that is missing or unreadable while encrypted
// region rows exist refuses the open and erases nothing: that is damage or
// a copied database, not a crash leftover. Only a missing file (ENOENT)
// counts as no file.
#pragma once

#include <memory>
#include <string>

#include "core/database.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"

namespace roz::mem {

// Whether a file exists at `path`; only ENOENT means no.
Result<bool> side_file_exists(core::Database& database, const std::string& path);

// Runs only with per-region erasure on.
Status reconcile_region_key_slots(const std::shared_ptr<core::Database>& database);

}  // namespace roz::mem
