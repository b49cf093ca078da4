// The integrity check: one open database verified as it lies on disk —
// the 512-byte header, both commit slots, and every page the commit in use
// reaches.
//
// The check never repairs, rewrites or caches anything. Every problem is a
// finding in the report, and tampering is told from corruption by the
// finding's kind. Only what makes the check itself impossible ends it with
// an error: cancellation (polled throughout, and while the check waits its
// turn for the writer; no partial report is ever returned), the writer held
// by this thread or by another past the patience, and a header that cannot
// be read or is not this format. The check holds the single-writer flag for
// its run (a WriterClaim), so the file does not change under it; readers go
// on, and the page cache is not used.
//
// The active slot is examined first, then the other one. Both are held to
// their slot record (format, checksum, tag, downgrade, page counts), but
// only one commit's pages are walked: the active slot's, or the other
// slot's when the active one fails its checks (the commit open falls back
// to). The commit before the active one is not walked: once the active
// commit is durable, its freed pages may be reused at any time, so after a
// crash its tree can name pages an interrupted commit has rewritten.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "buffer/cancel_token.h"
#include "io/storage_error.h"
#include "txn/integrity/issue.h"
#include "txn/manager.h"
#include "txn/writer_turn.h"

namespace roz::txn::integrity {

struct IntegrityReport {
  std::vector<IntegrityIssue> findings;
  // Page reads of the walked commit that passed authentication and the
  // checksum.
  std::uint64_t pages_checked = 0;

  std::uint64_t error_count() const { return findings.size(); }
  std::uint64_t tampered_count() const;
  bool ok() const { return findings.empty(); }
};

// Interrupted, WriteTransactionActive (this thread holds the writer),
// WriterBusy (another thread held it past `patience`), the header read's
// error, InvalidMagic, UnsupportedVersion or DatabaseCorrupted.
std::expected<IntegrityReport, io::StorageError> check(TxnManager& manager, const buffer::CancelToken* cancel,
                                                      WriterPatience patience);

}  // namespace roz::txn::integrity
