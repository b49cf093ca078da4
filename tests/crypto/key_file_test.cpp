#include "crypto/key_file.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "support/hex.h"

namespace roz::crypto {
namespace {

using io::StorageError;
using test::as_bytes;
using test::to_hex;

// Cheap Argon2id parameters keep every derivation below a millisecond.
constexpr kdf::KdfParams kFast = {8, 1, 1};
constexpr std::uint64_t kFileId = 0xA1B2C3D4E5F60718;

KeyFileBytes created(std::string_view passphrase, OpenedKeyFile* opened = nullptr) {
  auto k = KeyFile::create(as_bytes(passphrase), kFileId, kdf::kArgon2id, kFast);
  EXPECT_TRUE(k);
  const KeyFileBytes b = k->record.encode();
  if (opened != nullptr) *opened = std::move(*k);
  return b;
}

// The variant's name; a stored KDF parameter out of range shows as
// "KeyFileIntegrity(parameter)".
std::string outcome(const std::expected<OpenedKeyFile, StorageError>& r) {
  if (r) return "ok";
  const auto* integrity = r.error().get_if<StorageError::KeyFileIntegrity>();
  if (integrity != nullptr && !integrity->invalid_parameter.empty()) return "KeyFileIntegrity(parameter)";
  return std::string(r.error().variant_name());
}

TEST(KeyFile, CreateThenOpenGivesTheSameKeys) {
  OpenedKeyFile made{KeyFile{}, DerivedKeys{}, RegionStoreKeys{}};
  const KeyFileBytes b = created("secret", &made);
  EXPECT_EQ(to_hex(std::span(b).first(4)), "5359454b");  // "SYEK": 0x4B455953 little-endian
  EXPECT_EQ(made.record.flags, 3);
  EXPECT_EQ(made.record.page_tag_domain, 1u);
  EXPECT_EQ(KeyFile::decode(b).encode(), b);

  auto opened = KeyFile::open_with_passphrase(b, as_bytes("secret"), kFileId);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(to_hex(opened->keys.data_key.bytes()), to_hex(made.keys.data_key.bytes()));
  EXPECT_EQ(to_hex(opened->keys.mac_key.bytes()), to_hex(made.keys.mac_key.bytes()));
  EXPECT_EQ(to_hex(opened->keys.audit_key.bytes()), to_hex(made.keys.audit_key.bytes()));
  EXPECT_EQ(to_hex(opened->region_keys.wrap_key.bytes()), to_hex(made.region_keys.wrap_key.bytes()));
  EXPECT_EQ(to_hex(opened->region_keys.mac_key.bytes()), to_hex(made.region_keys.mac_key.bytes()));
  EXPECT_NE(to_hex(made.keys.data_key.bytes()), to_hex(made.keys.mac_key.bytes()));

  // Two creations draw different salts and master keys.
  const KeyFileBytes again = created("secret");
  EXPECT_NE(to_hex(std::span(again).subspan(16, 16)), to_hex(std::span(b).subspan(16, 16)));
}

// Structural checks come before the KDF: the record below asks for a PBKDF2
// count the KDF would refuse, so reaching its parameter check would show as
// a refused parameter.
TEST(KeyFile, StructuralChecksComeBeforeAnyKeyDerivation) {
  KeyFileBytes base = created("secret");
  base[45] = kdf::kPbkdf2;
  platform::store_le<std::uint32_t>(base, 32, 1);
  struct Case {
    std::string what;
    std::function<void(KeyFileBytes&)> damage;
    std::string expected;
  };
  const Case cases[] = {
      {"magic KEYS", [](KeyFileBytes& b) { std::copy_n("KEYS", 4, b.begin()); }, "InvalidKeyFileMagic"},
      {"version", [](KeyFileBytes& b) { b[4] = 2; }, "UnsupportedVersion"},
      {"cipher 2", [](KeyFileBytes& b) { b[44] = 2; }, "UnsupportedCipher"},
      {"kdf 2", [](KeyFileBytes& b) { b[45] = 2; }, "UnsupportedKdf"},
      {"flags 2", [](KeyFileBytes& b) { b[46] = 2; }, "KeyFileIntegrity"},
      {"flags 4", [](KeyFileBytes& b) { b[46] = 4; }, "KeyFileIntegrity"},
      {"reserved flag 2", [](KeyFileBytes& b) { b[136] = 2; }, "KeyFileIntegrity"},
      {"byte 139", [](KeyFileBytes& b) { b[139] = 1; }, "KeyFileIntegrity"},
      {"foreign file id", [](KeyFileBytes& b) { b[8] ^= 1; }, "KeyFileMismatch"},
      {"none", [](KeyFileBytes&) {}, "KeyFileIntegrity(parameter)"},
  };
  for (const auto& c : cases) {
    KeyFileBytes b = base;
    c.damage(b);
    EXPECT_EQ(outcome(KeyFile::open_with_passphrase(b, as_bytes("secret"), kFileId)), c.expected) << c.what;
  }
  EXPECT_EQ(KeyFile::open_with_passphrase(base, as_bytes("secret"), kFileId).error().message(),
            "key file holds an invalid KDF parameter: PBKDF2 iterations too low: 1 (minimum 600000)");
}

// KDF parameters written into the key file (or a backup) by someone else,
// with the right passphrase: a cost within every ceiling is derived (and
// fails the unwrap, since it yields another key), one above a ceiling is
// refused, as an invalid parameter the file holds, before anything is
// derived.
TEST(KeyFile, TamperedKdfCostsStopAtTheirCeilings) {
  struct Case {
    std::string what;
    std::uint8_t kdf_id;
    kdf::KdfParams params;
    std::string expected;
  };
  constexpr std::uint32_t kMemoryCeiling = kdf::kArgon2MaxStoredMemoryKib;
  const Case cases[] = {
      {"memory at the ceiling", kdf::kArgon2id, {kMemoryCeiling, 1, 1}, "BadPassphrase"},
      {"memory above the ceiling", kdf::kArgon2id, {kMemoryCeiling + 1, 1, 1},
       "Argon2 memory cost too high: " + std::to_string(kMemoryCeiling + 1) + " (maximum " +
           std::to_string(kMemoryCeiling) + ")"},
      {"memory 4 GiB", kdf::kArgon2id, {4u << 20, 16, 4}, "Argon2 memory cost too high: 4194304"},
      {"time at the ceiling", kdf::kArgon2id, {8, 16, 1}, "BadPassphrase"},
      {"time above the ceiling", kdf::kArgon2id, {8, 17, 1}, "Argon2 time cost too high: 17 (maximum 16)"},
      {"parallelism at the ceiling", kdf::kArgon2id, {kMemoryCeiling, 1, 16777215}, "memory cost is too small"},
      {"parallelism above the ceiling", kdf::kArgon2id, {kMemoryCeiling, 1, 16777216},
       "Argon2 parallelism too high: 16777216 (maximum 16777215)"},
      {"iterations at the ceiling", kdf::kPbkdf2, {10000000, 0, 0}, "BadPassphrase"},
      {"iterations above the ceiling", kdf::kPbkdf2, {10000001, 0, 0},
       "PBKDF2 iterations too high: 10000001 (maximum 10000000)"},
      {"iterations 4e9", kdf::kPbkdf2, {4000000000u, 0, 0}, "PBKDF2 iterations too high: 4000000000"},
  };
  const KeyFileBytes base = created("secret");
  auto opened = KeyFile::open_with_passphrase(base, as_bytes("secret"), kFileId);
  ASSERT_TRUE(opened);
  // A backup of the same master key, exported under the same parameters.
  const auto master_kek = kdf::derive_kek(kdf::kArgon2id, as_bytes("secret"), opened->record.salt, kFast);
  ASSERT_TRUE(master_kek);
  auto master = aes_kw_unwrap(master_kek->bytes(), opened->record.wrapped_master_key);
  ASSERT_TRUE(master);
  auto backup = KeyBackup::create(master->bytes(), as_bytes("backup"), opened->record);
  ASSERT_TRUE(backup);
  const auto refusal = [](const StorageError& e) {
    return e.is<StorageError::BadPassphrase>() ? std::string("BadPassphrase") : e.message();
  };
  const auto text = [&](const auto& r) { return r ? std::string("ok") : refusal(r.error()); };
  for (const auto& c : cases) {
    KeyFileBytes b = base;
    b[45] = c.kdf_id;
    platform::store_le<std::uint32_t>(b, 32, c.params.memory_kib_or_iterations);
    platform::store_le<std::uint32_t>(b, 36, c.params.time_cost);
    platform::store_le<std::uint32_t>(b, 40, c.params.parallelism);
    const std::string refused = text(KeyFile::open_with_passphrase(b, as_bytes("secret"), kFileId));
    EXPECT_NE(refused.find(c.expected), std::string::npos) << c.what;
    // A backup refuses the same costs before deriving anything.
    if (c.expected == "BadPassphrase") continue;
    EXPECT_TRUE(refused.starts_with("key file holds an invalid KDF parameter: ")) << refused;
    KeyBackupBytes kb = backup->encode();
    kb[17] = c.kdf_id;
    platform::store_le<std::uint32_t>(kb, 20, c.params.memory_kib_or_iterations);
    platform::store_le<std::uint32_t>(kb, 24, c.params.time_cost);
    platform::store_le<std::uint32_t>(kb, 28, c.params.parallelism);
    const std::string backup_refused = text(KeyBackup::open(kb, as_bytes("backup")));
    EXPECT_NE(backup_refused.find(c.expected), std::string::npos) << c.what;
    EXPECT_TRUE(backup_refused.starts_with("key backup holds an invalid KDF parameter: ")) << backup_refused;
  }
}

// With the right passphrase: damage to tagged fields is KeyFileIntegrity;
// damage to what the unwrap uses is BadPassphrase, since the unwrap comes
// first in the current scheme.
TEST(KeyFile, DamagedFieldsAndWrongPassphrases) {
  const KeyFileBytes base = created("secret");
  struct Case {
    std::string what;
    std::size_t offset;
    std::uint8_t value_xor;
    std::string expected;
  };
  const Case cases[] = {
      {"page_tag_domain", 88, 0x01, "KeyFileIntegrity"}, {"reserved_key", 100, 0x01, "KeyFileIntegrity"},
      {"reserved_word", 132, 0x01, "KeyFileIntegrity"},  {"reserved_flag 1", 136, 0x01, "KeyFileIntegrity"},
      {"cipher 0 -> 1", 44, 0x01, "KeyFileIntegrity"},   {"tag", 171, 0x80, "KeyFileIntegrity"},
      {"salt", 20, 0x01, "BadPassphrase"},               {"wrapped key", 60, 0x01, "BadPassphrase"},
  };
  for (const auto& c : cases) {
    KeyFileBytes b = base;
    b[c.offset] ^= c.value_xor;
    EXPECT_EQ(outcome(KeyFile::open_with_passphrase(b, as_bytes("secret"), kFileId)), c.expected) << c.what;
  }
  EXPECT_EQ(outcome(KeyFile::open_with_passphrase(base, as_bytes("Secret"), kFileId)), "BadPassphrase");

  // A legacy record (flags 0) checks its tag before the unwrap: a wrong
  // passphrase shows as KeyFileIntegrity.
  const auto kek = kdf::derive_kek(kdf::kArgon2id, as_bytes("secret"), KeyFile::decode(base).salt, kFast);
  ASSERT_TRUE(kek);
  const KeyFile current = KeyFile::decode(base);
  auto legacy = KeyFile::rebuild(kFileId, current.salt, kdf::kArgon2id, kFast, 0, current.wrapped_master_key, 1,
                                 kek->bytes(), test::counting_bytes(0));
  ASSERT_TRUE(legacy);
  const KeyFileBytes lb = legacy->encode();
  EXPECT_EQ(outcome(KeyFile::open_with_passphrase(lb, as_bytes("secret"), kFileId)), "ok");
  EXPECT_EQ(outcome(KeyFile::open_with_passphrase(lb, as_bytes("Secret"), kFileId)), "KeyFileIntegrity");

  // Verification with a key-encryption key in hand, both schemes.
  const auto wrong = kdf::derive_kek(kdf::kArgon2id, as_bytes("Secret"), current.salt, kFast);
  EXPECT_TRUE(current.unwrap_master_key(kek->bytes()));
  EXPECT_TRUE(current.unwrap_master_key(wrong->bytes()).error().is<StorageError::BadPassphrase>());
  EXPECT_TRUE(legacy->unwrap_master_key(kek->bytes()));
  EXPECT_TRUE(legacy->unwrap_master_key(wrong->bytes()).error().is<StorageError::KeyFileIntegrity>());
}

// The tag over the exact byte layout, computed independently (Python's
// hmac): offsets, field widths and both scheme labels.
TEST(KeyFile, RebuildTagsTheLayoutUnderEitherScheme) {
  Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  WrappedKey wrapped;
  for (std::size_t i = 0; i < wrapped.size(); ++i) wrapped[i] = static_cast<std::uint8_t>(200 + i);
  const auto kek = test::counting_bytes(50);
  const auto mac_key = test::counting_bytes(100);
  const kdf::KdfParams iot = {19456, 2, 1};
  auto current = KeyFile::rebuild(0x1122334455667788, salt, kdf::kArgon2id, iot, 3, wrapped, 7, kek, mac_key);
  ASSERT_TRUE(current);
  EXPECT_EQ(to_hex(current->tag), "0375a5c22ef5d14d1edd8e863c8c3e6b082fee091699f71fe7c08dd474b7aeb8");
  auto legacy = KeyFile::rebuild(0x1122334455667788, salt, kdf::kArgon2id, iot, 0, wrapped, 7, kek, mac_key);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(to_hex(legacy->tag), "c36b522dae24c82c88e92f3ad11f49cd8e62c1b6dbfb07be1a93c23c065780e1");
  EXPECT_TRUE(KeyFile::rebuild(1, salt, 0, iot, 2, wrapped, 7, kek, mac_key).error().is<StorageError::KeyFileIntegrity>());
}

TEST(KeyFile, RetaggingForcesCipherZeroAndOnlyAddsFlags) {
  OpenedKeyFile opened{KeyFile{}, DerivedKeys{}, RegionStoreKeys{}};
  created("secret", &opened);
  const SecretKey tag_key = keys::derive_keyfile_mac_key(opened.keys.mac_key.bytes());
  KeyFile k = opened.record;
  k.cipher_id = 1;
  k.flags = 1;
  k.reserved_word = 42;
  k.reseal(tag_key.bytes());
  EXPECT_EQ(k.cipher_id, 0);
  EXPECT_EQ(k.reserved_word, 42u);
  EXPECT_TRUE(k.verify_tag(tag_key.bytes()));
  k.require_audit_v2(tag_key.bytes());
  EXPECT_EQ(k.flags, 3);
  k.require_authenticated_slots(tag_key.bytes());
  EXPECT_EQ(k.flags, 3);
  const KeyFileBytes b = k.encode();
  EXPECT_TRUE(KeyFile::open_with_passphrase(b, as_bytes("secret"), kFileId));
}

TEST(KeyBackup, RoundTripAndRestoreIntoANewKeyFile) {
  OpenedKeyFile opened{KeyFile{}, DerivedKeys{}, RegionStoreKeys{}};
  created("db pass", &opened);
  KeyFile record = opened.record;
  record.page_tag_domain = 9;  // carried into the backup and back
  // Export: unwrap the master key with the database passphrase first.
  const auto kek = kdf::derive_kek(record.kdf_id, as_bytes("db pass"), record.salt, record.params);
  const auto master = aes_kw_unwrap(kek->bytes(), record.wrapped_master_key);
  ASSERT_TRUE(master);
  auto backup = KeyBackup::create(master->bytes(), as_bytes("backup pass"), record);
  ASSERT_TRUE(backup);
  const KeyBackupBytes bytes = backup->encode();
  EXPECT_EQ(to_hex(std::span(bytes).first(4)), "4259454b");
  EXPECT_EQ(KeyBackup::decode(bytes).encode(), bytes);

  auto restored = KeyBackup::open(bytes, as_bytes("backup pass"));
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(to_hex(restored->master_key.bytes()), to_hex(master->bytes()));
  EXPECT_EQ(to_hex(restored->keys.mac_key.bytes()), to_hex(opened.keys.mac_key.bytes()));
  EXPECT_EQ(restored->file_id, kFileId);
  EXPECT_EQ(restored->flags, 3);
  EXPECT_EQ(restored->params, kFast);
  EXPECT_EQ(restored->page_tag_domain, 9u);

  // A wrong backup passphrase and a changed byte fail the same tag check.
  const char* kDamagedOrWrong =
      "key backup is damaged, or was not made with this backup passphrase (integrity check failed)";
  EXPECT_EQ(KeyBackup::open(bytes, as_bytes("wrong")).error().message(), kDamagedOrWrong);
  KeyBackupBytes damaged = bytes;
  damaged[0] ^= 0xFF;
  EXPECT_EQ(KeyBackup::open(damaged, as_bytes("backup pass")).error().message(),
            "invalid magic number: expected 0x4B455942, found 0x4B4559BD");
  damaged = bytes;
  damaged[18] = 2;
  EXPECT_TRUE(KeyBackup::open(damaged, as_bytes("backup pass")).error().is<StorageError::KeyFileIntegrity>());
  damaged = bytes;
  damaged[60] ^= 1;  // the tag covers the wrapped key
  EXPECT_TRUE(KeyBackup::open(damaged, as_bytes("backup pass")).error().is<StorageError::KeyFileIntegrity>());
  EXPECT_EQ(KeyBackup::open(damaged, as_bytes("backup pass")).error().message(), kDamagedOrWrong);

  // Restore under a new database passphrase: same file id, flags and
  // page_tag_domain; the new key file opens to the same keys.
  const Salt salt = random16();
  const auto new_kek = kdf::derive_kek(restored->kdf_id, as_bytes("new pass"), salt, restored->params);
  auto rebuilt = KeyFile::rebuild(restored->file_id, salt, restored->kdf_id, restored->params, restored->flags,
                                  aes_kw_wrap(new_kek->bytes(), restored->master_key.bytes()),
                                  restored->page_tag_domain, new_kek->bytes(), restored->keys.mac_key.bytes());
  ASSERT_TRUE(rebuilt);
  auto reopened = KeyFile::open_with_passphrase(rebuilt->encode(), as_bytes("new pass"), kFileId);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->record.page_tag_domain, 9u);
  EXPECT_EQ(to_hex(reopened->keys.data_key.bytes()), to_hex(opened.keys.data_key.bytes()));
}

}  // namespace
}  // namespace roz::crypto
