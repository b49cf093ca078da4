#include "io/labels.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/blake3.h"
#include "platform/hkdf.h"
#include "platform/hmac_sha256.h"
#include "support/hex.h"

namespace roz::io {
namespace {

using test::to_hex;

std::vector<std::uint8_t> master_key() {
  std::vector<std::uint8_t> k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Outputs computed independently (Python's hmac, b3sum) for the key bytes
// 0..31. A change of any label changes every key and tag of existing files:
// these values must never change.
TEST(Labels, PinnedOutputs) {
  struct Case {
    std::string_view label;
    std::string_view subkey;
  };
  const Case subkeys[] = {
      {labels::kDataKey, "acd3ee248a8d4caf90ae5f17fddc55d8cd88ce4b5412a822e1c9bb24641a38b2"},
      {labels::kMacKey, "5b0212bffce68227398779f4457e130a49f16947a7bed65f0d2eff7196a9a454"},
      {labels::kAuditKey, "7039b7cd16c34887eecec563935803bb2019e7510468647dd2582b8fb434751a"},
      {labels::kRegionWrapKey, "7d9e59125a72f14c670748d62ab7321cdcfba787feaa6bc0a81298b6c84e7c15"},
      {labels::kRegionStoreMacKey, "6e3d519ce3584030fa02eadb772615976e7cfee7f48caddb26800210ad96f4dc"},
      {labels::kKeyFileMacKey, "5bb28d1abd9ae16c844a154fef319f8b5c9c4bbcc73d2f4c2bdef2f6551ba64a"},
      {labels::kKeyFileMacKeyLegacy, "c02390c0be0682daf45953ddd3394a2b2ae9f75b89ac9cac5dcc7a63d4b63ee8"},
      {labels::kKeyBackupMacKey, "1147e469b56ef351693c15bc83173207d33f6c0a9897851c627d5ebf334881b9"},
      {labels::kAtomWrapKey, "54c5b957444735590e39c9ec41eddf37fa37f2335c26df2eaa0a9030864829bb"},
      {labels::kRegionIdentityMacKey, "f04f04d5f0672feacae04a05d688c98b82cd848565053128c2d1000048bfc8b0"},
      {labels::kSealEncryptionKey, "a743a90b2d70217d0f0e21d0112f39ac6f4dafe828c51ddf494e6925019a6132"},
      {labels::kSealMacKey, "5253e11b848e52ee5846af1325811c50536aa30d907a68c65fd83b8324e7d5ab"},
  };
  std::set<std::string_view> distinct;
  for (const auto& c : subkeys) {
    std::vector<std::uint8_t> out(32);
    platform::hkdf_sha256(master_key(), {}, labels::bytes(c.label), out);
    EXPECT_EQ(to_hex(out), c.subkey) << c.label;
    distinct.insert(c.label);
  }
  distinct.insert(labels::kCommitSlotTag);
  distinct.insert(labels::kOverflowPayloadDigest);
  distinct.insert(labels::kIdempotencyKeyDigest);
  distinct.insert(labels::kIdempotencyRequestDigest);
  EXPECT_EQ(distinct.size(), std::size(subkeys) + 4);

  platform::HmacSha256 slot_mac(master_key());
  slot_mac.update(labels::bytes(labels::kCommitSlotTag));
  slot_mac.update(std::vector<std::uint8_t>(224, 0));
  EXPECT_EQ(to_hex(slot_mac.finalize()).substr(0, 32), "4a26f8eff2602fe332dba7da6c245799");

  EXPECT_EQ(to_hex(platform::blake3_derive_key(labels::kOverflowPayloadDigest, {})),
            "34585186ed56ee1aefdf58e2407e3793a70d34048ce521498d3a3ba89de1fd46");
}

}  // namespace
}  // namespace roz::io
