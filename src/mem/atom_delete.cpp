#include "mem/atom_delete.h"

#include "mem/chain_change.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

std::uint64_t affected_count(const sql::ExecutionResult& result) {
  const auto* affected = result.affected();
  return affected != nullptr ? affected->count : 0;
}

}  // namespace

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, std::string_view id_list,
                                                      AtomDeleteScope scope) {
  const std::string atoms = format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, id_list);
  std::vector<std::string> statements;
  statements.push_back(format_text("DELETE FROM memory_idempotency WHERE atom_id IN ({})", atoms));
  if (scope.with_policies) {
    statements.push_back(format_text("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", atoms));
  }
  if (scope.with_similarity_edges) {
    statements.push_back(
        format_text("DELETE FROM memory_similarity_edges WHERE src_id IN ({}) OR dst_id IN ({})", atoms, atoms));
  }
  statements.push_back(format_text("DELETE FROM memory_edges WHERE src_id IN ({}) OR dst_id IN ({})", atoms, atoms));
  statements.push_back(format_text("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, id_list));
  return statements;
}

Result<std::uint64_t> delete_atoms(sql::Connection& connection, std::int64_t region_id, std::string_view atom_table,
                                   std::string_view id_list, AtomDeleteScope scope) {
  mark_chain_change(connection.database(), region_id, ChainChange::Deletion);
  const sql::Value parameters[] = {sql::Value::integer(region_id)};
  std::uint64_t count = 0;
  for (const std::string& statement : build_atom_delete_statements(atom_table, id_list, scope)) {
    auto done = connection.execute_params(statement, parameters);
    if (!done) return std::unexpected(MemoryError::from_sql(std::move(done.error())));
    count = affected_count(*done);
  }
  return count;
}

Result<std::uint64_t> delete_atoms_uncancellable(sql::Connection& connection, std::int64_t region_id,
                                                 std::string_view atom_table, std::string_view id_list,
                                                 AtomDeleteScope scope) {
  // Before the batch's own transaction: this thread holds the writer, so
  // that transaction's commit is the next one.
  mark_chain_change(connection.database(), region_id, ChainChange::Deletion);
  std::vector<sql::RecoveryStatement> batch;
  for (std::string& statement : build_atom_delete_statements(atom_table, id_list, scope)) {
    batch.push_back({std::move(statement), {sql::Value::integer(region_id)}});
  }
  auto done = connection.execute_recovery_batch(batch);
  if (!done) return std::unexpected(MemoryError::from_sql(std::move(done.error())));
  return done->empty() ? 0 : affected_count(done->back());
}

Result<AtomKeyRef> decode_key_binding_row(const sql::Row& row) {
  auto id = decode_stored_integer(row.at(0));
  if (!id) return std::unexpected(std::move(id.error()));
  return decode_atom_key_ref(*id, row.at(1), row.at(2));
}

}  // namespace roz::mem
