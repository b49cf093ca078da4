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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/database.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"

namespace roz::mem {

// Whether a file exists at `path`; only ENOENT means no.
Result<bool> side_file_exists(core::Database& database, const std::string& path);

// The refusal of an open that finds in slot `slot` of the atom (or the
// region) key store another key than a row names; `row` says what the row
// names ("atom 2's row in t names its live key there at generation 1").
// It names the store's file and says what the slot holds: a store with a
// copy of the slot that fails authentication is damaged (RegionStoreCorrupt,
// "... is corrupt: ..."); else the store and the rows disagree (Invalid,
// "... does not match the database: ..."). A failure to read the slot is
// returned instead.
enum class KeyStoreOf : std::uint8_t { Atoms, Regions };
MemoryError key_slot_refusal(core::Database& database, KeyStoreOf store, std::uint32_t slot, std::string_view row);

// Runs only with per-region erasure on.
Status reconcile_region_key_slots(const std::shared_ptr<core::Database>& database);

}  // namespace roz::mem
