// The integrity walk of one commit: everything a commit slot reaches — the
// default tree, the catalog with its table descriptors, every named table,
// every overflow chain and the pending-free chain — checked page by page,
// with every problem appended to the run's findings.
//
// Each reachable page is read once per walked commit straight from the
// file (one visited set shared by all of the commit's trees and chains),
// authenticated, decrypted and checksummed; its identity, writer, cell
// layout, free-space accounting, key order and the key ranges its parents
// give it are checked. Overflow chains are followed with their page budget
// and payload digests recomputed; per-page Merkle hashes are recomputed
// bottom-up from what the walk read (a page with a missing hash below it
// is not compared); entry counts and depths are reconciled with the slot
// and the catalog; pending-free entries are checked against the commit and
// against what is still reachable.
//
// A page that cannot be read is a finding and its subtree is skipped; a
// page that fails its structure check contributes no cells, children or
// hash. Only a tripped cancel token ends the walk early, with Interrupted.
// Stacks are explicit, so tree depth costs no call stack.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "buffer/cancel_token.h"
#include "io/file_header.h"
#include "io/storage_error.h"
#include "txn/integrity/issue.h"
#include "txn/manager.h"

namespace roz::txn::integrity {

std::expected<void, io::StorageError> verify_commit(TxnManager& manager, const io::CommitSlot& slot,
                                                    std::vector<IntegrityIssue>& findings,
                                                    std::uint64_t& pages_checked, const buffer::CancelToken* cancel);

}  // namespace roz::txn::integrity
