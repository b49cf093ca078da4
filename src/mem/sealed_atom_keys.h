// The per-atom keys of sealed atoms, for the operations that work on one
// atom's sealed record at a time: finding an atom's wrapped key, opening a
// record for its vector, and resealing an atom with a new vector under its
// unchanged key (so erasing the key later makes the new record unreadable
// exactly as the old one).
//
// A key record is present only while its slot is live and bound to the
// same atom at the same generation; an erased or reused slot is absent,
// never an error. Unwrapped keys are wiped once the sealing subkeys are
// derived, the subkeys and every plaintext when the call ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mem/sealed_atom.h"
#include "sql/connection/connection.h"

namespace roz::mem {

Result<std::optional<crypto::WrappedKey>> load_atom_key(core::Database& database, std::int64_t atom_id,
                                                        const sql::Value& key_slot, const sql::Value& key_gen);

// The wrapped key of every listed atom of the region whose key is present.
Result<std::map<std::int64_t, crypto::WrappedKey>> load_atom_keys_for_ids(core::Database& database,
                                                                          sql::Connection& connection,
                                                                          std::string_view atom_table,
                                                                          std::int64_t region_id,
                                                                          std::span<const std::int64_t> atom_ids);

Result<std::vector<float>> open_sealed_vector(const platform::SecretKey& atom_wrap_key,
                                              const crypto::WrappedKey& wrapped_key, std::uint64_t atom_id,
                                              std::span<const std::uint8_t> sealed);

// A new record (fresh nonce) under the atom's existing key, bound to the
// row's fields.
Result<std::vector<std::uint8_t>> reseal_atom(const platform::SecretKey& atom_wrap_key,
                                              const crypto::WrappedKey& wrapped_key, std::uint64_t atom_id,
                                              const SealedRowFields& fields, std::span<const float> components,
                                              std::string_view text, std::string_view payload_json);

// RegionSealTampered when `blob` (which opened) is bound to other fields
// than the row's: an edited kind or flag is never sealed again as genuine.
Result<void> check_seal_binding(const platform::SecretKey& atom_wrap_key, const crypto::WrappedKey& wrapped_key,
                          std::uint64_t atom_id, const SealedRowFields& fields, std::span<const std::uint8_t> blob);

// "payload not serializable: {}".
MemoryError payload_not_serializable(std::string_view reason);

}  // namespace roz::mem
