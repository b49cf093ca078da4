// The key hierarchy below the master key.
//
// Every subkey follows one rule: HKDF-SHA256 with a salt of 32 zero bytes,
// the parent key as input key material, the subkey's fixed label (see
// io/labels.h) as info, and 32 bytes of output (one expand block). Each
// subkey is an independent computation; none is derived from a sibling.
//
//   master key -> data_key, mac_key, audit_key (DerivedKeys)
//              -> region wrap key, region-store MAC key
//   mac_key    -> key-file MAC key (current scheme)
//   region content key -> atom wrap key, region identity MAC key
//   content key of one sealed item -> sealing encryption and MAC keys
//
// Keys are `SecretKey` values and wipe themselves when released.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/secret.h"

namespace roz::crypto {

using platform::SecretKey;
using KeyView = std::span<const std::uint8_t, 32>;

SecretKey derive_subkey(KeyView parent, std::string_view label);

// The three working keys of a database.
struct DerivedKeys {
  SecretKey data_key;
  SecretKey mac_key;
  SecretKey audit_key;

  static DerivedKeys derive(KeyView master_key);
  void zeroize();
  DerivedKeys clone() const { return {data_key.clone(), mac_key.clone(), audit_key.clone()}; }
};

// The region wrap key and the region-store MAC key, derived together
// whenever the key file is opened or created.
struct RegionStoreKeys {
  SecretKey wrap_key;
  SecretKey mac_key;

  void zeroize();
};

RegionStoreKeys derive_region_store_keys(KeyView master_key);
SecretKey derive_atom_wrap_key(KeyView region_content_key);
SecretKey derive_identity_mac_key(KeyView region_content_key);

namespace keys {
SecretKey derive_keyfile_mac_key(KeyView mac_key);
}  // namespace keys

}  // namespace roz::crypto
