// Compaction: a new database file holding exactly the committed state of an
// open database — the default tree, the catalog, every named table and
// their overflow chains — renumbered densely from page 0, and nothing else
// (no pages that only older snapshots need, no pending-free chain, no free
// pages).
//
// Because page ids change, every reference is rewritten (branch children,
// overflow links and references, catalog descriptors), every tree page's
// Merkle hash and the slot's Merkle root are computed afresh, and every page
// is encrypted again under its new id. The copy keeps the source's file id,
// keys and key check value, so the source's key file opens it. Where the
// commit slot and the catalog both describe a table, the copy's catalog
// descriptor takes the slot's (newer) values and the slot entry is zeroed.
//
// Every page is verified before it is copied (the verified reads and chain
// checks); the first failure ends the copy. The copy holds the source's
// single-writer flag for its whole run (readers go on), never reads the
// destination, and leaves a partly written destination on failure for its
// caller to remove. The destination is a file of 512 + N * 8208 bytes for
// N copied pages, synced before success is returned.
#pragma once

#include <expected>

#include "io/storage_error.h"
#include "io/storage_io.h"
#include "txn/manager.h"
#include "txn/writer_claim.h"

namespace roz::txn {

// `claim` is the source's writer flag, taken by the caller before any lock
// of its own (writer_claim.h).
std::expected<void, io::StorageError> compact_into(const WriterClaim& claim, io::StorageIo& dest);

}  // namespace roz::txn
