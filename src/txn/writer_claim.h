// WriterClaim: the single-writer flag of a transaction manager, held by a
// whole-file operation (backup, compaction, integrity check) for its whole
// run, exactly as a write transaction holds it. While it is held no write
// transaction begins (writers that wait their turn wait for it; the others
// are refused); readers go on. Released when the claim goes.
//
// Taking it waits its turn like a writer (writer_turn.h): in arrival order,
// ended by the cancel token (Interrupted), given up past the patience
// (WriterBusy). The thread that holds the flag itself, in a transaction or
// a turn, is refused at once with WriteTransactionActive: its wait would
// never end, and no transaction of its own may be open under the copy.
#pragma once

#include <expected>

#include "io/storage_error.h"
#include "txn/manager.h"
#include "txn/writer_turn.h"

namespace roz::txn {

class WriterClaim {
 public:
  static std::expected<WriterClaim, io::StorageError> take(TxnManager& manager, const buffer::CancelToken* cancel,
                                                           WriterPatience patience) {
    if (auto entered = enter_writer_claim(manager, cancel, patience); !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    return WriterClaim(manager);
  }
  WriterClaim(WriterClaim&& other) noexcept : manager_(other.manager_) { other.manager_ = nullptr; }
  WriterClaim& operator=(WriterClaim&&) = delete;
  WriterClaim(const WriterClaim&) = delete;
  ~WriterClaim() {
    if (manager_ != nullptr) manager_->release_writer();
  }

  // The manager whose flag is held: what the whole-file operations work on.
  TxnManager& manager() const { return *manager_; }

 private:
  explicit WriterClaim(TxnManager& manager) : manager_(&manager) {}
  TxnManager* manager_;
};

}  // namespace roz::txn
