#include "mem/eviction_delete.h"

#include "mem/sealed_segment.h"
#include "mem/text_format.h"

namespace roz::mem {
namespace {

using sql::Value;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// The rows keyed by the atoms, then the atom rows; $1 is the region id.
std::vector<std::string> deletion_statements(std::string_view table, std::string_view ids) {
  const std::string atoms = format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, ids);
  return {
      format_text("DELETE FROM memory_idempotency WHERE atom_id IN ({})", atoms),
      format_text("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", atoms),
      format_text("DELETE FROM memory_similarity_edges WHERE src_id IN ({}) OR dst_id IN ({})", atoms, atoms),
      format_text("DELETE FROM memory_edges WHERE src_id IN ({}) OR dst_id IN ({})", atoms, atoms),
      format_text("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", table, ids),
  };
}

Status delete_plaintext(sql::Connection& connection, const RegionHandle& handle, const std::string& ids) {
  const Value parameters[] = {Value::integer(handle.region_id)};
  return in_transaction(connection, [&]() -> Status {
    for (const std::string& statement : deletion_statements(handle.atom_table, ids)) {
      if (auto done = run_statement(connection, statement, parameters); !done) return done;
    }
    return {};
  });
}

Status delete_uncancellable(sql::Connection& connection, const RegionHandle& handle, const std::string& ids) {
  std::vector<sql::RecoveryStatement> batch;
  for (std::string& statement : deletion_statements(handle.atom_table, ids)) {
    batch.push_back({std::move(statement), {Value::integer(handle.region_id)}});
  }
  auto done = connection.execute_recovery_batch(batch);
  if (!done) return std::unexpected(MemoryError::from_sql(std::move(done.error())));
  return {};
}

}  // namespace

Status delete_evicted_atoms(Memory& memory, SealedSpan& span, sql::Connection& connection, const RegionHandle& handle,
                            const std::vector<std::int64_t>& victims, const buffer::SharedCancelToken& token) {
  const std::string ids = id_list(victims, ", ");
  if (!handle.encrypted()) {
    if (buffer::is_cancelled(token)) return interrupted();
    return delete_plaintext(connection, handle, ids);
  }
  auto rows = run_query(connection, format_text("SELECT id, key_slot, key_gen FROM {} WHERE id IN ({})",
                                                handle.atom_table, ids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<core::AtomBinding> bindings;
  for (const sql::Row& row : rows->rows) {
    auto id = decode_stored_integer(row.at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    auto ref = decode_atom_key_ref(*id, row.at(1), row.at(2));
    if (!ref) return std::unexpected(std::move(ref.error()));
    bindings.push_back({ref->atom_id, ref->key_slot, ref->key_gen});
  }
  std::vector<std::uint64_t> unsigned_ids(victims.begin(), victims.end());
  core::KeyStores& stores = memory.database()->key_stores();
  if (auto unpinned = stores.ensure_atoms_unpinned(unsigned_ids); !unpinned) {
    return std::unexpected(MemoryError::from_storage(std::move(unpinned.error())));
  }
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto retired = retire_sealed_segment(*memory.database(), connection, handle.region_id, handle.atom_table, span);
      !retired) {
    return retired;
  }
  if (!bindings.empty()) {
    auto erased = stores.tombstone_atom_keys(span.key_context(), bindings);
    if (!erased) return std::unexpected(MemoryError::from_storage(std::move(erased.error())));
  }
  return delete_uncancellable(connection, handle, ids);
}

}  // namespace roz::mem
