// Backup: a consistent copy of an open database's committed state, taken
// while readers keep working.
//
// Every page keeps its id and its encrypted frame exactly as stored (same
// nonce, same tag); nothing is re-encrypted or renumbered. Only the pages
// the committed state reaches are copied: every tree with its overflow
// chains, the catalog and the pending-free chain (not the pages its entries
// list, which wait to be freed). Every other frame position holds zero
// bytes; the copy ends at the commit's high-water mark, as every database
// file does.
// The commit slot is the source's current slot, sealed again, in both slot
// positions.
//
// Every copied page is verified first, so a damaged or tampered database
// fails the backup instead of passing the damage on. The copy holds the
// source's single-writer flag for its whole run (readers go on), never
// reads the destination, leaves a partly written destination on failure
// for its caller to remove, and syncs it before success is returned.
#pragma once

#include <expected>

#include "io/storage_error.h"
#include "io/storage_io.h"
#include "txn/manager.h"
#include "txn/writer_claim.h"

namespace roz::txn {

// `claim` is the source's writer flag, taken by the caller before any lock
// of its own (writer_claim.h).
std::expected<void, io::StorageError> backup_into(const WriterClaim& claim, io::StorageIo& dest);

}  // namespace roz::txn
