#include "mem/sealed_atom_keys.h"

#include <cstring>

#include "crypto/seal.h"
#include "crypto/subkeys.h"
#include "mem/engine.h"
#include "mem/text_format.h"

namespace roz::mem {

Result<std::optional<crypto::WrappedKey>> load_atom_key(core::Database& database, std::int64_t atom_id,
                                                        const sql::Value& key_slot, const sql::Value& key_gen) {
  if (auto ref = decode_atom_key_ref(atom_id, key_slot, key_gen); !ref) return std::unexpected(std::move(ref.error()));
  const sql::Row row{sql::Value::integer(atom_id), key_slot, key_gen};
  auto records = read_atom_key_records(database, std::span(&row, 1), 1, 2);
  if (!records) return std::unexpected(std::move(records.error()));
  return records->front();
}

Result<std::map<std::int64_t, crypto::WrappedKey>> load_atom_keys_for_ids(core::Database& database,
                                                                          sql::Connection& connection,
                                                                          std::string_view atom_table,
                                                                          std::int64_t region_id,
                                                                          std::span<const std::int64_t> atom_ids) {
  std::map<std::int64_t, crypto::WrappedKey> keys;
  if (atom_ids.empty()) return keys;
  const sql::Value parameters[] = {sql::Value::integer(region_id)};
  auto rows = run_query(connection,
                        format_text("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})",
                                    atom_table, id_list({atom_ids.begin(), atom_ids.end()}, ",")),
                        parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto records = read_atom_key_records(database, rows->rows, 1, 2);
  if (!records) return std::unexpected(std::move(records.error()));
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (!(*records)[i]) continue;
    auto id = decode_stored_integer(rows->rows[i].at(0));
    if (!id) return std::unexpected(std::move(id.error()));
    keys.emplace(*id, *(*records)[i]);
  }
  return keys;
}

Result<std::vector<float>> open_sealed_vector(const platform::SecretKey& atom_wrap_key,
                                              const crypto::WrappedKey& wrapped_key, std::uint64_t atom_id,
                                              std::span<const std::uint8_t> sealed) {
  auto plaintext = open_sealed_plaintext(atom_wrap_key, wrapped_key, atom_id, sealed);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto view = decode_sealed_plaintext(*plaintext);
  if (!view) return std::unexpected(std::move(view.error()));
  std::vector<float> components(view->components);
  if (!components.empty()) std::memcpy(components.data(), view->component_bytes.data(), components.size() * 4);
  return components;
}

Result<std::vector<std::uint8_t>> reseal_atom(const platform::SecretKey& atom_wrap_key,
                                              const crypto::WrappedKey& wrapped_key, std::uint64_t atom_id,
                                              const SealedRowFields& fields, std::span<const float> components,
                                              std::string_view text, std::string_view payload_json) {
  auto atom_key = crypto::unwrap_key(atom_wrap_key.bytes(), wrapped_key);
  if (!atom_key) return std::unexpected(MemoryError::from_storage(std::move(atom_key.error())));
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key->bytes());
  atom_key->wipe();
  auto plaintext = encode_sealed_plaintext(components, text, payload_json);
  if (!plaintext) {
    keys.zeroize();
    return std::unexpected(std::move(plaintext.error()));
  }
  std::vector<std::uint8_t> sealed = crypto::seal::seal_bound(keys, atom_id, atom_seal_binding(fields), *plaintext);
  keys.zeroize();
  return sealed;
}

Result<void> check_seal_binding(const platform::SecretKey& atom_wrap_key, const crypto::WrappedKey& wrapped_key,
                          std::uint64_t atom_id, const SealedRowFields& fields, std::span<const std::uint8_t> blob) {
  auto atom_key = crypto::unwrap_key(atom_wrap_key.bytes(), wrapped_key);
  if (!atom_key) return std::unexpected(MemoryError::from_storage(std::move(atom_key.error())));
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(atom_key->bytes());
  atom_key->wipe();
  const auto found = crypto::seal::binding_of(keys, atom_id, atom_seal_binding(fields), blob);
  keys.zeroize();
  if (found == crypto::seal::Binding::Differs) {
    return std::unexpected(MemoryError::from_storage(io::StorageError::RegionSealTampered{}));
  }
  return {};
}

MemoryError payload_not_serializable(std::string_view reason) {
  return MemoryError::invalid(format_text("payload not serializable: {}", reason));
}

}  // namespace roz::mem
