// Sealed atoms: how an encrypted region stores an atom's embedding, text
// and payload, and how it reads the keys back.
//
// Plaintext (little-endian): u16 component count n, n f32 components, u32
// text length and the UTF-8 text, u32 payload length and the payload's
// canonical JSON text; nothing follows. The blob in the `sealed` column is
// that plaintext sealed under a fresh per-atom key with the atom id as
// associated data, so a blob copied into another row fails to open, and
// bound (crypto/seal.h) to the row's kind and immutable flag, so an edit of
// either is told by verification. Blobs sealed before the binding existed
// open and verify as they always did.
// The per-atom key lives only wrapped under the region's atom wrap key, in
// one atom key store slot named by the row's `key_slot` and `key_gen`;
// tombstoning the slot makes the blob unreadable for good.
//
// A per-atom key exists in the clear only inside `seal_atom` and
// `open_sealed_atom`, or in an `UnwrappedAtomKeys` of one page, or drawn
// but not yet used in an `AtomCiphers`; plaintext buffers wipe their whole
// capacity when released.
//
// A run of atoms (a fetched page, a batch of new ones) shares one
// `AtomCiphers`: the atom wrap key's cipher keyed once, one plaintext
// buffer, a block of fresh keys and a nonce generator, so an atom costs
// its own hashing and cipher work and little set-up. A page's keys are
// unwrapped together in `UnwrappedAtomKeys`, the same wrap step of every
// key in one cipher call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "crypto/key_wrap.h"
#include "mem/stored_value.h"
#include "platform/drbg.h"
#include "platform/key_wrap.h"
#include "platform/secret.h"

namespace roz::mem {

struct SealedPlaintextView {
  std::span<const std::uint8_t> component_bytes;  // 4 bytes per component
  std::uint16_t components = 0;
  std::span<const std::uint8_t> text;
  std::span<const std::uint8_t> payload;
};

// Refuses a text or payload of 2^32 bytes or more.
Result<platform::SecretBuffer> encode_sealed_plaintext(std::span<const float> components, std::string_view text,
                                                       std::string_view payload_json);
// The same into `out`, replacing what it held.
Result<void> encode_sealed_plaintext_into(std::span<const float> components, std::string_view text,
                                          std::string_view payload_json, platform::SecretBuffer& out);
Result<SealedPlaintextView> decode_sealed_plaintext(std::span<const std::uint8_t> bytes);

// Used by one thread; the ciphers are cleansed and the buffers wiped when
// released.
struct AtomCiphers {
  explicit AtomCiphers(const platform::SecretKey& atom_wrap_key) : wrap(atom_wrap_key.bytes()) {}

  // A fresh atom key, out of a block of keys drawn from the secure
  // generator in one call into secret storage; handed-out keys are wiped
  // from the block.
  void draw_atom_key(platform::SecretKey& out);
  // The run's nonce generator, made on first use.
  platform::Drbg& nonces();

  platform::Aes256KeyWrap wrap;
  platform::SecretBuffer plaintext;

 private:
  static constexpr std::size_t kKeysPerDraw = 64;
  platform::SecretBuffer fresh_keys_;
  std::size_t fresh_used_ = 0;
  std::optional<platform::Drbg> nonces_;
};

// The keys of a page of wrapped keys; absent entries stay absent. Wiped
// when released.
class UnwrappedAtomKeys {
 public:
  UnwrappedAtomKeys(AtomCiphers& ciphers, std::span<const std::optional<crypto::WrappedKey>> wrapped);
  // The key of entry i, which is present; KeyUnwrapFailed when its wrapped
  // key did not unwrap.
  Result<crypto::KeyView> at(std::size_t i) const;

 private:
  platform::SecretBuffer keys_;        // 32 bytes per present entry
  std::vector<std::size_t> position_;  // of entry i in keys_
  std::unique_ptr<bool[]> ok_;
};

// The columns of a sealed row that its blob is bound to.
struct SealedRowFields {
  std::string_view kind;
  bool immutable = false;
};
// The bytes a blob is bound to: the immutable flag, then the kind.
std::vector<std::uint8_t> atom_seal_binding(const SealedRowFields& fields);

struct SealedAtom {
  std::vector<std::uint8_t> blob;
  crypto::WrappedKey wrapped_key;
};
Result<SealedAtom> seal_atom(const platform::SecretKey& atom_wrap_key, std::uint64_t atom_id,
                             const SealedRowFields& fields, std::span<const float> components, std::string_view text,
                             std::string_view payload_json);
Result<SealedAtom> seal_atom(AtomCiphers& ciphers, std::uint64_t atom_id, const SealedRowFields& fields,
                             std::span<const float> components, std::string_view text, std::string_view payload_json);

struct OpenedAtom {
  std::string text;
  JsonValue payload;
};
// The decrypted plaintext of a sealed blob, bound to its atom id.
Result<platform::SecretBuffer> open_sealed_plaintext(const platform::SecretKey& atom_wrap_key,
                                                     const crypto::WrappedKey& wrapped_key, std::uint64_t atom_id,
                                                     std::span<const std::uint8_t> blob);
// The text and payload of a decrypted plaintext, checked.
Result<OpenedAtom> open_plaintext_fields(const SealedPlaintextView& view);
Result<OpenedAtom> open_sealed_atom(const platform::SecretKey& atom_wrap_key, const crypto::WrappedKey& wrapped_key,
                                    std::uint64_t atom_id, std::span<const std::uint8_t> blob);
// Under an atom key already unwrapped, decrypting into `ciphers.plaintext`.
Result<OpenedAtom> open_sealed_atom(AtomCiphers& ciphers, crypto::KeyView atom_key, std::uint64_t atom_id,
                                    std::span<const std::uint8_t> blob);

// Rows of a sealed SELECT whose column 0 is `id`. One wrapped key per row
// whose slot is live and still holds that atom at that generation, else
// absent.
Result<std::vector<std::optional<crypto::WrappedKey>>> read_atom_key_records(core::Database& database,
                                                                              std::span<const sql::Row> rows,
                                                                              std::size_t slot_column,
                                                                              std::size_t gen_column);
// Whether each row's key is still live; nothing is unwrapped.
Result<std::vector<bool>> read_atom_key_records_from_file(core::Database& database, std::span<const sql::Row> rows,
                                                          std::size_t slot_column, std::size_t gen_column);

}  // namespace roz::mem
