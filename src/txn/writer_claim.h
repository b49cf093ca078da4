// WriterClaim: the single-writer flag of a transaction manager, held by a
// whole-file operation (backup, compaction, integrity check) for its whole
// run, exactly as a write transaction holds it. While it is held no write
// transaction begins; readers go on. Released when the claim goes.
#pragma once

#include <expected>

#include "io/storage_error.h"
#include "txn/manager.h"

namespace roz::txn {

class WriterClaim {
 public:
  // WriteTransactionActive while a writer (or another claim) holds the flag.
  static std::expected<WriterClaim, io::StorageError> take(TxnManager& manager) {
    if (!manager.try_claim_writer()) return std::unexpected(io::StorageError::WriteTransactionActive{});
    return WriterClaim(manager);
  }
  WriterClaim(WriterClaim&& other) noexcept : manager_(other.manager_) { other.manager_ = nullptr; }
  WriterClaim& operator=(WriterClaim&&) = delete;
  WriterClaim(const WriterClaim&) = delete;
  ~WriterClaim() {
    if (manager_ != nullptr) manager_->release_writer();
  }

 private:
  explicit WriterClaim(TxnManager& manager) : manager_(&manager) {}
  TxnManager* manager_;
};

}  // namespace roz::txn
