#include "sync/apply.h"

#include "txn/write_txn.h"

namespace roz::sync {

std::expected<std::optional<ApplyOutcome>, io::StorageError> apply_patch(txn::TxnManager& manager,
                                                                         std::span<const std::uint8_t> table,
                                                                         const SyncPatch& patch,
                                                                         std::uint64_t expected_generation) {
  if (auto v = patch.validate(); !v) return std::unexpected<io::StorageError>(io::StorageError::Sync{v.error().message()});
  auto begun = manager.begin_write(expected_generation);
  if (!begun) return std::unexpected(begun.error());
  if (!*begun) return std::optional<ApplyOutcome>{};
  txn::WriteTxn& writer = **begun;
  if (auto c = writer.create_table(table); !c && !c.error().is<io::StorageError::TableAlreadyExists>())
    return std::unexpected(c.error());
  ApplyOutcome outcome;
  for (const PatchEntry& e : patch.entries) {
    if (e.kind == PatchEntryKind::Tombstone) {
      if (auto r = writer.erase(table, e.key); !r) return std::unexpected(r.error());
    } else {
      if (auto r = writer.insert(table, e.key, e.value); !r) return std::unexpected(r.error());
    }
    ++outcome.applied;
  }
  auto generation = std::move(writer).commit();
  if (!generation) return std::unexpected(generation.error());
  outcome.generation = *generation;
  return outcome;
}

}  // namespace roz::sync
