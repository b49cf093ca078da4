#include "crypto/subkeys.h"

#include "io/labels.h"
#include "platform/hkdf.h"

namespace roz::crypto {

namespace labels = io::labels;

SecretKey derive_subkey(KeyView parent, std::string_view label) {
  SecretKey key;
  // An empty salt is HKDF's default of 32 zero bytes.
  platform::hkdf_sha256(parent, {}, labels::bytes(label), key.mutable_bytes());
  return key;
}

DerivedKeys DerivedKeys::derive(KeyView master_key) {
  return {derive_subkey(master_key, labels::kDataKey), derive_subkey(master_key, labels::kMacKey),
          derive_subkey(master_key, labels::kAuditKey)};
}

void DerivedKeys::zeroize() {
  data_key.wipe();
  mac_key.wipe();
  audit_key.wipe();
}

void RegionStoreKeys::zeroize() {
  wrap_key.wipe();
  mac_key.wipe();
}

RegionStoreKeys derive_region_store_keys(KeyView master_key) {
  return {derive_subkey(master_key, labels::kRegionWrapKey), derive_subkey(master_key, labels::kRegionStoreMacKey)};
}

SecretKey derive_atom_wrap_key(KeyView region_content_key) {
  return derive_subkey(region_content_key, labels::kAtomWrapKey);
}

SecretKey derive_identity_mac_key(KeyView region_content_key) {
  return derive_subkey(region_content_key, labels::kRegionIdentityMacKey);
}

namespace keys {
SecretKey derive_keyfile_mac_key(KeyView mac_key) { return derive_subkey(mac_key, labels::kKeyFileMacKey); }
}  // namespace keys

}  // namespace roz::crypto
