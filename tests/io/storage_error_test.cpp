#include "io/storage_error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roz::io {
namespace {

using E = StorageError;

TEST(StorageError, EveryVariantRendersItsMessageInDeclarationOrder) {
  const auto eio = IoError::from_errno(EIO);
  const std::string eio_text = eio.message();
  struct Case {
    StorageError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {E::PageTampered{7}, "page:7 failed MAC verification: data has been tampered with"},
      {E::BadPassphrase{}, "incorrect passphrase or wrong key file"},
      {E::DatabaseLocked{}, "database file is locked by another process"},
      {E::KeyFileMismatch{}, "key file does not match data file (file_id mismatch)"},
      {E::TransactionTooLarge{256}, "transaction requires more pages than buffer pool capacity (256)"},
      {E::PageIdExhausted{}, "database page ID space is exhausted"},
      {E::TxnIdExhausted{}, "database transaction ID space is exhausted"},
      {E::DatabaseCorrupted{}, "database file is corrupted"},
      {E::SlotDowngradeDetected{},
       "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds a valid "
       "legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the binary that wrote it or "
       "restore from a trusted backup"},
      {E::LegacySlotWriteOnV1File{},
       "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: stale "
       "named-table entries exceed the V1 slot capacity"},
      {E::ChecksumMismatch{3}, "page checksum mismatch on page:3 (post-decrypt integrity failure)"},
      {E::InvalidPageType{9, 4}, "invalid page type 9 on page:4"},
      {E::KeyTooLarge{2049, 2048}, "key too large: 2049 bytes (max 2048)"},
      {E::ValueTooLarge{1073741825, 1073741824}, "value too large: 1073741825 bytes (max 1073741824)"},
      {E::ReadBudgetExceeded{10, 20, 30},
       "read materialization budget exceeded: value is 10 bytes, per-value limit is 20 bytes, 30 bytes "
       "remain"},
      {E::InvalidMagic{0x1234, 0}, "invalid magic number: expected 0x00001234, found 0x00000000"},
      {E::UnsupportedVersion{3}, "unsupported format version: 3"},
      {E::KeyFileIntegrity{}, "key file integrity check failed (HMAC mismatch)"},
      {E::InvalidKeyFileMagic{}, "invalid key file magic"},
      {E::KeyUnwrapFailed{}, "key unwrap failed (AES-KW integrity check)"},
      {E::NoWriteTransaction{}, "no write transaction active"},
      {E::WriteTransactionActive{}, "a write transaction is already active"},
      {E::PageOutOfBounds{12}, "page:12 is out of bounds (beyond high water mark)"},
      {E::BufferPoolFull{}, "buffer pool is full and all pages are pinned"},
      {E::UnsupportedCipher{200}, "unsupported cipher: 200"},
      {E::UnsupportedKdf{7}, "unsupported KDF algorithm: 7"},
      {E::FipsViolation{"no md5"}, "FIPS mode violation: no md5"},
      {E::TableNotFound{"t1"}, "table not found: t1"},
      {E::TableAlreadyExists{"t2"}, "table already exists: t2"},
      {E::NamedTableHashCollision{"a", "b", 0xABC},
       "table name a collides with existing table b in commit-slot hash 0x00000abc"},
      {E::PassphraseRequired{}, "passphrase is required"},
      {E::Sync{"boom"}, "sync error: boom"},
      {E::Io{eio}, "I/O error: " + eio_text},
      {E::AuditFailureAfterOperation{"rekey", E::nest(E::Io{eio})},
       "rekey completed, but audit logging failed: I/O error: " + eio_text},
      {E::DurabilityFailureAfterOperation{"repair", eio},
       "repair completed, but its directory entry could not be confirmed durable: " + eio_text},
      {E::DurabilityAndAuditFailureAfterOperation{"backup", eio, E::nest(E::Sync{"x"})},
       "backup completed, but its directory entry could not be confirmed durable: " + eio_text +
           "; audit logging also failed: sync error: x"},
      {E::CorruptOverflowChain{"loop"}, "corrupted overflow chain: loop"},
      {E::RegionSealTampered{}, "region content failed authentication (wrong key or erased region)"},
      {E::RegionStoreCorrupt{"short"}, "region key store is corrupt: short"},
      {E::RegionKeysDisabled{}, "per-region cryptographic erasure is not enabled for this database"},
      {E::RegionKeysRequireFile{},
       "per-region cryptographic erasure requires a file-backed database (not in-memory)"},
      {E::Interrupted{}, "the operation was cancelled"},
      {E::TransactionFailed{},
       "an earlier statement of this transaction failed after changing rows; only ROLLBACK, or ROLLBACK TO a "
       "savepoint taken before that statement, makes the transaction usable again"},
      {E::ReopenRequired{}, "an earlier commit's durability is unknown; reopen the database before writing"},
      {E::RegionInUse{5}, "memory region 5 is in use by another operation"},
      {E::AtomInUse{18446744073709551615ull}, "memory atom 18446744073709551615 is in use by an external callback"},
      {E::CommitSlotTampered{1}, "commit slot 1 failed MAC verification: the committed state has been tampered with"},
      {E::WriterBusy{0.05},
       "the database is busy with another thread's write (gave up after the busy timeout of 0.05 s)"},
      {E::AuditLogUnusable{"shorter than its header: 3 of 64 bytes"},
       "shorter than its header: 3 of 64 bytes; move this file aside and the database opens, starting a new audit "
       "log (the moved file keeps its entries)"},
  };
  ASSERT_EQ(cases.size(), E::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error.index(), i) << cases[i].error.variant_name();
    EXPECT_EQ(cases[i].error.message(), cases[i].message) << cases[i].error.variant_name();
  }
}

// Naming a file keeps the variant (the error's kind) and leads the message;
// the texts that name a file of their own say what was found instead;
// the first file named stays.
TEST(StorageError, NamedFileLeadsTheMessageAndKeepsTheVariant) {
  using E = StorageError;
  const struct {
    E error;
    const char* message;
  } cases[] = {
      {E(E::KeyFileMismatch{}).in_file("audit log", "/d/a.db.kestrix-audit"),
       "audit log /d/a.db.kestrix-audit: its file_id does not match the data file's (it belongs to another "
       "database, or its header is damaged)"},
      {E(E::KeyFileMismatch{"/d/a.db", false}).in_file("key file", "/d/a.db.kestrix-keys"),
       "key file /d/a.db.kestrix-keys does not match database file /d/a.db (their file_ids differ): either the "
       "database file's header is damaged or the key file belongs to another database"},
      {E(E::KeyFileMismatch{"/d/a.db", true}).in_file("key file", "/d/a.db.kestrix-keys"),
       "database file /d/a.db: its header is damaged: its file_id does not match key file /d/a.db.kestrix-keys, "
       "whose keys authenticate the file's commit slot"},
      {E(E::RegionStoreCorrupt{"store smaller than header", "atom key store"}).in_file("atom key store", "/d/x"),
       "atom key store /d/x is corrupt: store smaller than header"},
      {E::io(IoErrorKind::UnexpectedEof, "short").in_file("database file", "/d/a.db").in_file("key file", "/d/k"),
       "database file /d/a.db: I/O error: short"},
      {E(E::InvalidMagic{1, 2}).in_file("audit log", "/d/l"),
       "audit log /d/l: invalid magic number: expected 0x00000001, found 0x00000002"},
      {E(E::KeyFileIntegrity{}).in_file("key file", "/d/k"),
       "key file /d/k: key file integrity check failed (HMAC mismatch)"},
      {E(E::KeyFileIntegrity{true, {}}).in_file("key backup", "/d/b"),
       "key backup /d/b: it is damaged, or was not made with this backup passphrase (integrity check failed)"},
      {E(E::KeyFileIntegrity{false, "time cost is too small"}).in_file("key file", "/d/k"),
       "key file /d/k: it holds an invalid KDF parameter: time cost is too small"},
      {E(E::DatabaseLocked{true}).in_file("database file", "/d/a.db"),
       "database file /d/a.db: database file is locked by this process, which has it open already"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  EXPECT_TRUE(cases[0].error.is<E::KeyFileMismatch>());
  EXPECT_EQ(cases[4].error.file_role(), "database file");
  EXPECT_EQ(cases[4].error.diagnostic(), E::io(IoErrorKind::UnexpectedEof, "short").diagnostic());
  EXPECT_EQ(cases[2].error.diagnostic(), "KeyFileMismatch { database: \"/d/a.db\", header_damaged: true }");
  EXPECT_EQ(E(E::RegionStoreCorrupt{"x"}).message(), "region key store is corrupt: x");
  // Unnamed, the key file's findings say which kind of file they are about.
  EXPECT_EQ(E(E::KeyFileIntegrity{true, {}}).message(),
            "key backup is damaged, or was not made with this backup passphrase (integrity check failed)");
  EXPECT_EQ(E(E::KeyFileIntegrity{true, "not enough threads"}).message(),
            "key backup holds an invalid KDF parameter: not enough threads");
  EXPECT_EQ(E(E::KeyFileIntegrity{true, "x"}).diagnostic(),
            "KeyFileIntegrity { backup: true, invalid_parameter: \"x\" }");
  EXPECT_EQ(E(E::KeyFileIntegrity{}).diagnostic(), "KeyFileIntegrity");
}

TEST(StorageError, IoErrorsKeepKindAndPlatformWording) {
  const auto missing = IoError::from_errno(ENOENT);
  EXPECT_EQ(missing.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(StorageError::io(missing).message(), "I/O error: No such file or directory");

  const auto range = StorageError::io(IoErrorKind::InvalidInput, "I/O range exceeds the addressable byte range");
  EXPECT_EQ(range.message(), "I/O error: I/O range exceeds the addressable byte range");
  EXPECT_EQ(range.get_if<E::Io>()->error.kind(), IoErrorKind::InvalidInput);
}

TEST(StorageError, DiagnosticFormNamesVariantAndFields) {
  EXPECT_EQ(StorageError(E::ReadBudgetExceeded{1, 2, 3}).diagnostic(),
            "ReadBudgetExceeded { size: 1, max_value: 2, remaining: 3 }");
  EXPECT_EQ(StorageError(E::PageTampered{7}).diagnostic(), "PageTampered(PageId(7))");
  EXPECT_EQ(StorageError(E::InvalidPageType{7, 12}).diagnostic(), "InvalidPageType(7, PageId(12))");
  EXPECT_EQ(StorageError(E::Interrupted{}).diagnostic(), "Interrupted");
  EXPECT_EQ(StorageError(E::AuditFailureAfterOperation{"op", E::nest(E::TableNotFound{"t"})}).diagnostic(),
            "AuditFailureAfterOperation { operation: \"op\", source: TableNotFound(\"t\") }");
}

}  // namespace
}  // namespace roz::io
