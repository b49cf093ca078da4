#include "core/passphrase.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "audit_fixture.h"
#include "crypto/page_cipher.h"
#include "io/file_header.h"
#include "support/hex.h"

namespace roz::core {
namespace {

using io::StorageError;
using test::as_bytes;
using test_audit::exists;
using test_audit::read_file;
using test_audit::write_file;
using Effect = test::FaultInjectingFs::Effect;

// Cheap Argon2id costs: the crypto layer sets no floor.
constexpr crypto::kdf::KdfParams kFast = {8, 1, 1};
constexpr std::uint64_t kFileId = 0x0102030405060708;

std::string variant(const std::expected<void, StorageError>& r) {
  return r ? "ok" : std::string(r.error().variant_name());
}

std::vector<std::uint8_t> bytes_of(const crypto::KeyFile& record) {
  const crypto::KeyFileBytes b = record.encode();
  return {b.begin(), b.end()};
}

crypto::KeyFile decode_file(const std::string& path) {
  const std::vector<std::uint8_t> b = read_file(path);
  EXPECT_EQ(b.size(), crypto::kKeyFileSize);
  return crypto::KeyFile::decode(std::span<const std::uint8_t, crypto::kKeyFileSize>(b.data(), crypto::kKeyFileSize));
}

// A key file on disk and the handle-side state over it.
class PassphraseTest : public ::testing::Test {
 protected:
  PassphraseTest() { state_ = make_state(key_path_, "pw", crypto::kFlagAuthenticated | crypto::kFlagAuditV2); }

  std::unique_ptr<KeyFileState> make_state(const std::string& path, std::string_view pass, std::uint16_t flags) {
    auto created = crypto::KeyFile::create(as_bytes(pass), kFileId, crypto::kdf::kArgon2id, kFast);
    EXPECT_TRUE(created);
    crypto::KeyFile record = created->record;
    crypto::SecretKey mac = crypto::keys::derive_keyfile_mac_key(created->keys.mac_key.bytes());
    if (flags != record.flags) {
      auto kek = crypto::kdf::derive_kek(record.kdf_id, as_bytes(pass), record.salt, record.params);
      record.flags = flags;
      if (record.authenticated()) {
        record.reseal(mac.bytes());
      } else {
        record.reseal_legacy(kek->bytes());
      }
    }
    write_file(path, bytes_of(record));
    audit_key_ = created->keys.audit_key.clone();
    return std::make_unique<KeyFileState>(fs_, path, record, std::move(mac));
  }

  std::unique_ptr<AuditLog> make_log() {
    auto log = AuditLog::create(fs_, audit::log_path(dir_.file("db")), kFileId, audit_key_.bytes(), {}, 2);
    EXPECT_TRUE(log);
    (*log)->clear_provisional();
    return std::move(*log);
  }

  bool verifies(std::string_view pass) {
    auto r = verify_passphrase(*state_, as_bytes(pass));
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }

  test::TempDir dir_;
  std::string key_path_ = dir_.file("db.kestrix-keys");
  test::FaultInjectingFs fs_;
  crypto::SecretKey audit_key_;
  std::unique_ptr<KeyFileState> state_;
};

TEST_F(PassphraseTest, ChangeRewrapsTheMasterKeyAndRecordsTheEvent) {
  auto log = make_log();
  const crypto::KeyFile before = state_->record();
  ASSERT_TRUE(change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("new")));
  EXPECT_FALSE(verifies("pw"));
  EXPECT_TRUE(verifies("new"));
  EXPECT_EQ(log->last_sequence(), 1u);

  const crypto::KeyFile after = decode_file(key_path_);
  EXPECT_NE(after.salt, before.salt);
  EXPECT_NE(after.wrapped_master_key, before.wrapped_master_key);
  EXPECT_EQ(after.file_id, before.file_id);
  EXPECT_EQ(after.flags, before.flags);
  EXPECT_EQ(after.params, before.params);
  EXPECT_EQ(after.page_tag_domain, before.page_tag_domain);
  const crypto::KeyFileBytes on_disk = after.encode();
  EXPECT_TRUE(crypto::KeyFile::open_with_passphrase(on_disk, as_bytes("new"), kFileId));

  // The same passphrase again still draws a new salt.
  ASSERT_TRUE(change_passphrase(*state_, log.get(), as_bytes("new"), as_bytes("new")));
  EXPECT_NE(state_->record().salt, after.salt);
  EXPECT_TRUE(verifies("new"));
}

// A passphrase change and a key backup exported over an existing file end
// 0600, whatever the files they replace allowed.
TEST_F(PassphraseTest, RewrittenKeyMaterialIsOwnerOnly) {
  auto log = make_log();
  const std::string backup = dir_.file("bk");
  write_file(backup, {1, 2, 3});
  for (const std::string& path : {key_path_, backup}) ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("new")));
  ASSERT_TRUE(export_key_backup(*state_, log.get(), as_bytes("new"), as_bytes("backup"), backup));
  for (const std::string& path : {key_path_, backup}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(PassphraseTest, WrongPassphraseOrSwappedFileWritesNothing) {
  auto log = make_log();
  const std::vector<std::uint8_t> original = read_file(key_path_);
  auto wrong = change_passphrase(*state_, log.get(), as_bytes("nope"), as_bytes("new"));
  EXPECT_EQ(variant(wrong), "BadPassphrase");
  EXPECT_EQ(variant(export_key_backup(*state_, log.get(), as_bytes("nope"), as_bytes("b"), dir_.file("bk"))),
            "BadPassphrase");
  EXPECT_EQ(read_file(key_path_), original);
  EXPECT_FALSE(exists(dir_.file("bk")));

  // Another key file that the same passphrase opens, swapped in on disk.
  const std::string other = dir_.file("other");
  auto other_state = make_state(other, "pw", crypto::kNewKeyFileFlags);
  const std::vector<std::uint8_t> swapped = read_file(other);
  std::filesystem::rename(other, key_path_);
  EXPECT_EQ(variant(change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("new"))), "KeyFileIntegrity");
  EXPECT_EQ(variant(export_key_backup(*state_, log.get(), as_bytes("pw"), as_bytes("b"), dir_.file("bk"))),
            "KeyFileIntegrity");
  auto v = verify_passphrase(*state_, as_bytes("pw"));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is<StorageError::KeyFileIntegrity>());
  EXPECT_EQ(read_file(key_path_), swapped);
  EXPECT_FALSE(exists(dir_.file("bk")));
  EXPECT_EQ(log->last_sequence(), 0u);

  // A grown file is refused by size.
  std::vector<std::uint8_t> grown = original;
  grown.push_back(0);
  write_file(key_path_, grown);
  auto sized = change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("new"));
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().message(), "key file " + key_path_ + ": I/O error: incorrect size: expected 172 bytes, found 173");
}

TEST_F(PassphraseTest, LegacyKeyFileStaysLegacyAndCipherIdBecomesZero) {
  state_ = make_state(key_path_, "pw", 0);
  EXPECT_EQ(variant(change_passphrase(*state_, nullptr, as_bytes("nope"), as_bytes("x"))), "KeyFileIntegrity");
  ASSERT_TRUE(change_passphrase(*state_, nullptr, as_bytes("pw"), as_bytes("new")));
  EXPECT_EQ(state_->record().flags, 0);
  EXPECT_TRUE(verifies("new"));
  EXPECT_FALSE(verifies("pw"));

  // cipher id 1 on disk is rewritten as 0.
  crypto::KeyFile one = state_->record();
  one.cipher_id = 1;
  auto kek = crypto::kdf::derive_kek(one.kdf_id, as_bytes("new"), one.salt, one.params);
  const crypto::KeyFileBytes untagged = one.encode();
  one.tag = crypto::KeyFile::compute_tag(crypto::keys::derive_keyfile_mac_key_legacy(kek->bytes()).bytes(),
                                         std::span(untagged).first<crypto::kKeyFileTagged>());
  write_file(key_path_, bytes_of(one));
  KeyFileState with_one(fs_, key_path_, one, crypto::SecretKey{});
  ASSERT_TRUE(change_passphrase(with_one, nullptr, as_bytes("new"), as_bytes("newer")));
  EXPECT_EQ(read_file(key_path_)[44], 0);
}

TEST_F(PassphraseTest, FailedReplacementLeavesTheOldKeyFile) {
  auto log = make_log();
  const std::vector<std::uint8_t> original = read_file(key_path_);
  fs_.arm(Effect::Fail, 1);
  auto r = change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("new"));
  fs_.disarm();
  EXPECT_EQ(variant(r), "Io");
  EXPECT_EQ(read_file(key_path_), original);
  EXPECT_TRUE(verifies("pw"));
  EXPECT_EQ(log->last_sequence(), 0u);
}

TEST_F(PassphraseTest, AuditFailureAfterTheChangeStillChangesIt) {
  auto log = make_log();
  fs_.arm(Effect::Crash, 2);  // the replacement succeeds; the entry's first write does not
  auto r = change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("new"));
  fs_.disarm();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::AuditFailureAfterOperation>());
  EXPECT_EQ(r.error().message().rfind("passphrase change completed, but audit logging failed: ", 0), 0u);
  EXPECT_TRUE(verifies("new"));
}

TEST(PostOperationResult, CombinesDurabilityAndAudit) {
  const io::IoError dir = io::IoError::custom(io::IoErrorKind::Other, "dir flush failed");
  const std::expected<void, StorageError> audit_failed =
      std::unexpected(StorageError::io(io::IoErrorKind::Other, "log full"));
  struct Case {
    bool durability_failed;
    bool audit_failed;
    const char* message;
  };
  const Case cases[] = {
      {false, false, "ok"},
      {true, false, "op completed, but its directory entry could not be confirmed durable: dir flush failed"},
      {false, true, "op completed, but audit logging failed: I/O error: log full"},
      {true, true,
       "op completed, but its directory entry could not be confirmed durable: dir flush failed; audit logging also "
       "failed: I/O error: log full"},
  };
  for (const Case& c : cases) {
    auto r = post_operation_result("op", c.durability_failed ? std::optional(dir) : std::nullopt,
                                   c.audit_failed ? audit_failed : std::expected<void, StorageError>{});
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.message);
  }
}

class KeyBackupTest : public PassphraseTest {
 protected:
  // A database file whose header and two commit slots carry the key check
  // value of the key file's master key.
  // `legacy_slot`: that slot is written in the legacy format and the file
  // does not require authenticated slots.
  void write_database(std::uint64_t file_id = kFileId, std::optional<int> legacy_slot = std::nullopt,
                      std::string_view pass = "pw") {
    const crypto::KeyFileBytes raw = decode_file(key_path_).encode();
    auto opened = crypto::KeyFile::open_with_passphrase(raw, as_bytes(pass), kFileId);
    ASSERT_TRUE(opened);
    io::FileHeader h;
    h.file_id = file_id;
    for (int i = 0; i < 2; ++i) {
      io::CommitSlot& s = h.slots[i];
      s.txn_id = static_cast<std::uint64_t>(i);
      s.merkle_scheme = io::MerkleScheme::Merkle;
      s.page_tag_domain = 1;
      s.key_check_value = crypto::keys::key_check_value(opened->keys.mac_key.bytes(), opened->keys.data_key.bytes());
      s.seal(opened->keys.mac_key.bytes());
    }
    if (legacy_slot) {
      h.slots[*legacy_slot].format = io::SlotFormat::Legacy;
      h.v1_required = 0;
    }
    const auto bytes = h.encode();
    std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
    file.resize(8720);
    write_file(db_, file);
  }

  std::expected<void, StorageError> restore(std::string_view backup_pass = "backup") {
    return restore_key_from_backup(fs_, backup_, as_bytes(backup_pass), as_bytes("fresh"), db_);
  }

  std::string db_ = dir_.file("db");
  std::string backup_ = dir_.file("backup.bin");
};

TEST_F(KeyBackupTest, ExportWritesTheBackupAndRecordsItsPath) {
  auto log = make_log();
  ASSERT_TRUE(export_key_backup(*state_, log.get(), as_bytes("pw"), as_bytes("backup"), backup_));
  const std::vector<std::uint8_t> blob = read_file(backup_);
  ASSERT_EQ(blob.size(), 124u);
  EXPECT_EQ(test::to_hex(std::span(blob).first(8)), "4259454b01000000");
  EXPECT_EQ(blob[16], 0);
  struct stat st {};
  ::stat(backup_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(export_key_backup(*state_, log.get(), as_bytes("pw"), as_bytes("backup"), backup_));
  const std::vector<std::uint8_t> again = read_file(backup_);
  for (auto [from, len] : {std::pair{32, 16}, {48, 40}, {92, 32}}) {
    EXPECT_NE(test::to_hex(std::span(blob).subspan(from, len)), test::to_hex(std::span(again).subspan(from, len)));
  }

  auto report = log->verify_live();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->entries_verified, 2u);
  auto segment = read_file(log->path());
  const std::string detail(segment.begin() + 64 + 30, segment.begin() + 64 + 30 + static_cast<long>(backup_.size()));
  EXPECT_EQ(detail, backup_);
}

TEST_F(KeyBackupTest, RestoreReplacesTheKeyFileUnderTheNewPassphrase) {
  ASSERT_TRUE(export_key_backup(*state_, nullptr, as_bytes("pw"), as_bytes("backup"), backup_));
  write_database();
  std::filesystem::remove(key_path_);
  auto restored = restore();
  ASSERT_TRUE(restored) << restored.error().message();

  const crypto::KeyFileBytes raw = decode_file(key_path_).encode();
  auto opened = crypto::KeyFile::open_with_passphrase(raw, as_bytes("fresh"), kFileId);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->record.flags, crypto::kNewKeyFileFlags);
  // The audit log is made ready for the authenticated policy.
  const std::vector<std::uint8_t> log = read_file(audit::log_path(db_));
  ASSERT_EQ(log.size(), 64u);
  EXPECT_EQ(log[4], 2);
}

TEST_F(KeyBackupTest, RestoreRefusals) {
  ASSERT_TRUE(export_key_backup(*state_, nullptr, as_bytes("pw"), as_bytes("backup"), backup_));
  write_database();
  const std::vector<std::uint8_t> key_before = read_file(key_path_);

  EXPECT_EQ(variant(restore("wrong")), "KeyFileIntegrity");
  std::vector<std::uint8_t> blob = read_file(backup_);
  blob[60] ^= 1;
  write_file(backup_, blob);
  EXPECT_EQ(variant(restore()), "KeyFileIntegrity");
  blob[60] ^= 1;
  blob.push_back(0);
  write_file(backup_, blob);
  auto sized = restore();
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().message(), "key backup " + backup_ + ": I/O error: incorrect size: expected 124 bytes, found 125");
  blob.pop_back();
  write_file(backup_, blob);

  // A header whose file_id differs while its slots confirm the backup's
  // keys: the header is what is damaged.
  write_database(kFileId + 1);
  auto mismatch = restore();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "database file " + db_ + ": its header is damaged: its file_id does not "
                                        "match key backup " + backup_ + ", whose keys authenticate the file's commit "
                                        "slot");
  std::filesystem::remove(db_);
  auto missing = restore();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "database file " + db_ + ": I/O error: No such file or directory");
  write_database(kFileId, 1);
  EXPECT_EQ(variant(restore()), "SlotDowngradeDetected");
  write_database();

  {
    auto holder = io::fs::open_regular(db_, true);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(io::fs::lock_exclusive(holder->get()));
    EXPECT_EQ(variant(restore()), "DatabaseLocked");
  }
  EXPECT_EQ(read_file(key_path_), key_before);
  EXPECT_TRUE(restore());
}

// An empty passphrase would leave the master key protected by nothing but
// the key file (or the backup file) itself: each operation that sets one
// refuses it as create does, before a single file is touched, and the old
// passphrase still opens everything.
TEST_F(KeyBackupTest, AnEmptyNewPassphraseIsRefusedBeforeAnythingChanges) {
  auto log = make_log();
  ASSERT_TRUE(export_key_backup(*state_, nullptr, as_bytes("pw"), as_bytes("backup"), backup_));
  write_database();
  const std::vector<std::uint8_t> key_before = read_file(key_path_);
  const std::vector<std::uint8_t> backup_before = read_file(backup_);
  const std::string other_backup = dir_.file("other.bin");
  struct Case {
    const char* name;
    std::function<std::expected<void, StorageError>()> run;
  };
  const Case cases[] = {
      {"change", [&] { return change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("")); }},
      {"change with a wrong old passphrase",
       [&] { return change_passphrase(*state_, log.get(), as_bytes("nope"), as_bytes("")); }},
      {"export", [&] { return export_key_backup(*state_, log.get(), as_bytes("pw"), as_bytes(""), other_backup); }},
      {"restore", [&] { return restore_key_from_backup(fs_, backup_, as_bytes("backup"), as_bytes(""), db_); }},
  };
  for (const Case& c : cases) {
    fs_.count_only();
    const auto refused = c.run();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().is<StorageError::PassphraseRequired>()) << c.name;
    EXPECT_EQ(refused.error().message(), "passphrase is required") << c.name;
    EXPECT_EQ(fs_.steps(), 0u) << c.name << ": " << testing::PrintToString(fs_.trace());
    EXPECT_EQ(read_file(key_path_), key_before) << c.name;
    EXPECT_EQ(read_file(backup_), backup_before) << c.name;
    EXPECT_FALSE(exists(other_backup)) << c.name;
    EXPECT_EQ(log->last_sequence(), 0u) << c.name;
    EXPECT_TRUE(verifies("pw")) << c.name;
  }
  fs_.disarm();
  // The refusals left the old passphrase working: it still changes.
  ASSERT_TRUE(change_passphrase(*state_, log.get(), as_bytes("pw"), as_bytes("next")));
  EXPECT_TRUE(verifies("next"));
}

TEST_F(KeyBackupTest, RestoreKeepsTheLegacyPolicyWhileALegacySlotRemains) {
  state_ = make_state(key_path_, "pw", 0);
  ASSERT_TRUE(export_key_backup(*state_, nullptr, as_bytes("pw"), as_bytes("backup"), backup_));
  // Slot 0 is a legacy slot that confirms the key, slot 1 an authentic V1
  // slot. Requiring authenticated slots now would make the next open refuse
  // slot 0 as a downgrade.
  write_database(kFileId, 0);
  ASSERT_TRUE(restore());
  EXPECT_EQ(decode_file(key_path_).flags, 0);
  EXPECT_FALSE(exists(audit::log_path(db_)));

  // With both slots authentic the policy is raised to the authenticated one.
  write_database(kFileId, std::nullopt, "fresh");
  ASSERT_TRUE(restore());
  EXPECT_EQ(decode_file(key_path_).flags, crypto::kNewKeyFileFlags);
}

}  // namespace
}  // namespace roz::core
