// Attestation: re-reading requested atoms from storage and saying, per
// atom, whether its stored bytes are authentic.
//
// A sealed atom is authentic when its key slot still holds a live key for
// that atom at the row's generation, the key unwraps under the region's
// atom wrap key and the blob opens with the atom id bound in, so a blob
// copied from another atom fails. A plaintext atom carries no seal and can
// only be present or missing. Per-atom failures are verdicts, never errors;
// only cancellation, SQL failures and a key-store read that fails for
// another reason than a missing file end a call. Ids go to SQL in batches
// of at most 4096, in request order; the answer keeps request order, one
// attestation per requested id (repeats included). Nothing is written;
// unwrapped keys and opened plaintexts live for one atom's check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "mem/stored_value.h"
#include "platform/secret.h"
#include "sql/connection/connection.h"

namespace roz::mem {

enum class AttestationVerdict : std::uint8_t { Authentic, Tampered, KeyErased, Missing, PlaintextUnattested };

// "authentic", "tampered", "key_erased", "missing", "plaintext_unattested".
std::string_view verdict_text(AttestationVerdict verdict);

struct AtomAttestation {
  std::int64_t atom_id = 0;
  AttestationVerdict verdict = AttestationVerdict::Missing;
  // The key unwrapped and the blob was then checked with the id bound in.
  bool aad_bound = false;
  std::optional<std::uint32_t> key_slot;
  std::optional<std::uint64_t> key_gen;
  friend bool operator==(const AtomAttestation&, const AtomAttestation&) = default;
};

inline constexpr std::size_t kAttestBatch = 4096;

Result<std::vector<AtomAttestation>> attest_sealed_atoms(core::Database& database, sql::Connection& connection,
                                                         std::int64_t region_id, std::string_view atom_table,
                                                         const platform::SecretKey& atom_wrap_key,
                                                         std::span<const std::int64_t> ids,
                                                         const buffer::SharedCancelToken& token);
Result<std::vector<AtomAttestation>> attest_plaintext_atoms(sql::Connection& connection, std::int64_t region_id,
                                                            std::string_view atom_table,
                                                            std::span<const std::int64_t> ids,
                                                            const buffer::SharedCancelToken& token);

// The model-free form: the region is read by name, no engine attachment.
Result<std::vector<AtomAttestation>> maintenance_verify(const std::shared_ptr<core::Database>& database,
                                                        std::string_view region, std::span<const std::int64_t> ids);

}  // namespace roz::mem
