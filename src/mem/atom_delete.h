// Atom deletion: the one statement list every deleting operation runs for
// the atoms of one region in one atom table, so that nothing keyed by a
// deleted id (idempotency records, similarity policies and pairs, typed
// edges at either end) outlives it.
//
// Every statement selects its ids through the atom table restricted to the
// region, so an id of the list that is not an atom of this region in this
// table removes nothing anywhere; the atom rows go last because the earlier
// statements find their ids through them. The id list is spliced into the
// text and must not be empty.
//
// Every deletion marks a chain change (chain_change.h).
//
// `delete_atoms` runs inside the caller's open transaction (the caller rolls
// back on failure); `delete_atoms_uncancellable` is one write transaction of
// its own that no cancellation reaches, used right after the keys of sealed
// atoms were erased, so rows whose keys are gone are always removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mem/sql_session.h"
#include "mem/stored_value.h"

namespace roz::mem {

// The flags leave out the statements of tables the caller does not have.
struct AtomDeleteScope {
  bool with_policies = true;
  bool with_similarity_edges = true;
};

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, std::string_view id_list,
                                                      AtomDeleteScope scope = {});

// The number of atom rows deleted.
Result<std::uint64_t> delete_atoms(sql::Connection& connection, std::int64_t region_id, std::string_view atom_table,
                                   std::string_view id_list, AtomDeleteScope scope = {});
Result<std::uint64_t> delete_atoms_uncancellable(sql::Connection& connection, std::int64_t region_id,
                                                 std::string_view atom_table, std::string_view id_list,
                                                 AtomDeleteScope scope = {});

// One row of "SELECT id, key_slot, key_gen ..." as a key binding.
Result<AtomKeyRef> decode_key_binding_row(const sql::Row& row);

}  // namespace roz::mem
