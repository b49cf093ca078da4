#include "mem/eviction_delete.h"

#include "mem/atom_delete.h"
#include "mem/forget.h"
#include "mem/text_format.h"

namespace roz::mem {
namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

}  // namespace

Status delete_evicted_atoms(Memory& memory, SealedSpan& span, sql::Connection& connection, const RegionHandle& handle,
                            const std::vector<std::int64_t>& victims, const buffer::SharedCancelToken& token) {
  const std::string ids = id_list(victims, ", ");
  if (!handle.encrypted()) {
    if (buffer::is_cancelled(token)) return interrupted();
    return in_transaction(connection, [&]() -> Status {
      auto deleted = delete_atoms(connection, handle.region_id, handle.atom_table, ids);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      return {};
    });
  }
  auto rows = run_query(connection, format_text("SELECT id, key_slot, key_gen FROM {} WHERE id IN ({})",
                                                handle.atom_table, ids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AtomKeyRef> refs;
  for (const sql::Row& row : rows->rows) {
    auto ref = decode_key_binding_row(row);
    if (!ref) return std::unexpected(std::move(ref.error()));
    refs.push_back(*ref);
  }
  // The refusal names the first pinned atom in victim order.
  const std::vector<std::uint64_t> unsigned_ids(victims.begin(), victims.end());
  if (auto unpinned = memory.database()->key_stores().ensure_atoms_unpinned(unsigned_ids); !unpinned) {
    return std::unexpected(MemoryError::from_storage(std::move(unpinned.error())));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  auto erased = erase_sealed_atoms(*memory.database(), connection,
                                   SealedDeletion{handle.region_id, handle.atom_table, refs, ids, {}}, token, span);
  if (!erased) return std::unexpected(std::move(erased.error()));
  return {};
}

}  // namespace roz::mem
