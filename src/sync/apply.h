// Patch application: one received plain patch written into one named
// table in one write transaction, begun only when the commit generation is
// still the one the caller expects. Any failure drops the transaction, so
// a patch is applied whole or not at all.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "io/storage_error.h"
#include "sync/patch.h"
#include "txn/manager.h"

namespace roz::sync {

struct ApplyOutcome {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t generation = 0;
};

// No outcome when the generation moved: nothing was written.
std::expected<std::optional<ApplyOutcome>, io::StorageError> apply_patch(txn::TxnManager& manager,
                                                                         std::span<const std::uint8_t> table,
                                                                         const SyncPatch& patch,
                                                                         std::uint64_t expected_generation);

}  // namespace roz::sync
