#include "crypto/key_wrap.h"

#include "platform/key_wrap.h"

namespace roz::crypto {

WrappedKey aes_kw_wrap(KeyView kek, KeyView key) {
  WrappedKey out;
  platform::aes256_key_wrap(kek, key, out);
  return out;
}

std::expected<SecretKey, io::StorageError> aes_kw_unwrap(KeyView kek, WrappedKeyView wrapped) {
  SecretKey key;
  // On failure the output is already zeroed; the SecretKey wipes it anyway.
  if (!platform::aes256_key_unwrap(kek, wrapped, key.mutable_bytes())) {
    return std::unexpected(io::StorageError::KeyUnwrapFailed{});
  }
  return key;
}

std::expected<SecretKey, io::StorageError> unwrap_key(KeyView kek, WrappedKeyView wrapped) {
  return aes_kw_unwrap(kek, wrapped);
}

}  // namespace roz::crypto
