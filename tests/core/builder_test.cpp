#include "core/builder.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace roz::core {
namespace {

using test::as_bytes;

std::string message(const std::expected<void, io::StorageError>& r) { return r ? "ok" : r.error().message(); }

TEST(DatabaseBuilder, OptionChecksRunInTheirOrder) {
  struct Case {
    const char* name;
    std::uint64_t cache_size;
    bool audit_enabled;
    std::uint32_t rotated;
    bool region_keys;
    bool passphrase;
    const char* file_result;
    const char* memory_result;
  };
  const char* kCache = "I/O error: cache_size must be at least 1 page";
  const char* kRotated = "I/O error: audit max_rotated_files must be at least 1";
  const char* kPass = "passphrase is required";
  const char* kRegion = "per-region cryptographic erasure requires a file-backed database (not in-memory)";
  const Case cases[] = {
      {"defaults with passphrase", 256, true, 3, false, true, "ok", "ok"},
      {"cache 0 before missing passphrase", 0, true, 3, false, false, kCache, kCache},
      {"cache 0 before rotated 0", 0, true, 0, false, true, kCache, kCache},
      {"rotated 0 before passphrase", 1, true, 0, false, false, kRotated, kPass},
      {"rotated 0 is fine without auditing", 1, false, 0, false, true, "ok", "ok"},
      {"missing passphrase", 1, true, 3, false, false, kPass, kPass},
      {"region keys in memory", 1, true, 3, true, false, kPass, kRegion},
      {"region keys with a file", 1, true, 3, true, true, "ok", kRegion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseBuilder b;
    b.cache_size = c.cache_size;
    b.audit.enabled = c.audit_enabled;
    b.audit.max_rotated_files = c.rotated;
    b.region_keys = c.region_keys;
    if (c.passphrase) b.passphrase(as_bytes("pw"));
    EXPECT_EQ(message(check_file_options(b)), c.file_result);
    EXPECT_EQ(message(check_memory_options(b)), c.memory_result);
  }
}

TEST(DatabaseBuilder, PassphraseIsReplacedAndEmptyIsValid) {
  DatabaseBuilder b;
  EXPECT_FALSE(b.has_passphrase());
  b.passphrase(as_bytes("first")).passphrase(as_bytes("second"));
  EXPECT_EQ(std::string(b.passphrase_bytes().begin(), b.passphrase_bytes().end()), "second");
  b.passphrase({});
  EXPECT_TRUE(b.has_passphrase());
  EXPECT_TRUE(b.passphrase_bytes().empty());
}

TEST(DatabaseBuilder, KdfChoiceFollowsTheProfileTable) {
  using crypto::kdf::KdfParams;
  struct Case {
    KdfKind kdf;
    Argon2Profile profile;
    std::uint8_t id;
    KdfParams params;
  };
  const Case cases[] = {
      {KdfKind::Argon2id, Argon2Profile::Iot, 0, {19456, 2, 1}},
      {KdfKind::Argon2id, Argon2Profile::Desktop, 0, {65536, 3, 4}},
      {KdfKind::Argon2id, Argon2Profile::Server, 0, {131072, 4, 4}},
      {KdfKind::Pbkdf2HmacSha256, Argon2Profile::Server, 1, {700000, 0, 0}},
  };
  for (const Case& c : cases) {
    DatabaseBuilder b;
    b.kdf = c.kdf;
    b.argon2_profile = c.profile;
    b.pbkdf2_iterations = 700000;
    const auto [id, params] = kdf_choice(b);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(params, c.params);
  }
}

TEST(DatabaseBuilder, KeyPathDefaultsBesideTheDatabase) {
  DatabaseBuilder b;
  b.path = "/data/x.db";
  EXPECT_EQ(key_file_path_of(b), "/data/x.db.kestrix-keys");
  b.key_file_path = "/keys/k";
  EXPECT_EQ(key_file_path_of(b), "/keys/k");
}

TEST(DatabaseBuilder, NewKeyMaterialCarriesRegionKeysOnlyWhenAsked) {
  DatabaseBuilder b;
  b.argon2_profile = Argon2Profile::Iot;
  auto plain = new_key_material(b, as_bytes("pw"), 77);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->region_keys);
  EXPECT_EQ(plain->record.file_id, 77u);
  EXPECT_EQ(plain->record.flags, crypto::kNewKeyFileFlags);
  EXPECT_EQ(plain->record.params, (crypto::kdf::KdfParams{19456, 2, 1}));

  b.region_keys = true;
  auto with_regions = new_key_material(b, as_bytes("pw"), 78);
  ASSERT_TRUE(with_regions);
  EXPECT_TRUE(with_regions->region_keys);

  b.kdf = KdfKind::Pbkdf2HmacSha256;
  b.pbkdf2_iterations = 599999;
  auto refused = new_key_material(b, as_bytes("pw"), 79);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error: PBKDF2 iterations too low: 599999 (minimum 600000)");
}

}  // namespace
}  // namespace roz::core
