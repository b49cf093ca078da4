#include "io/storage_error.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace roz::io {

namespace {

using E = StorageError;

std::string num(std::uint64_t v) { return std::to_string(v); }

// The shortest text that reads back as `v` ("5", "0.05"), as the caller
// wrote the number.
std::string seconds(double v) {
  std::array<char, 32> buf{};
  const auto written = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), written.ptr);
}

std::string hex_upper8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string hex_lower8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string nested_message(const E::Nested& e) { return e ? e->message() : std::string(); }

// What was found in a key file or backup whose integrity check failed,
// after the name of the file; empty for the key file's tag.
std::string integrity_finding(const E::KeyFileIntegrity& e) {
  if (!e.invalid_parameter.empty()) return "holds an invalid KDF parameter: " + e.invalid_parameter;
  // The tag is keyed by the backup passphrase, so a wrong one and a changed
  // byte fail alike.
  if (e.backup) return "is damaged, or was not made with this backup passphrase (integrity check failed)";
  return {};
}

std::string page_diagnostic(PageId page) { return "PageId(" + std::to_string(page) + ")"; }
std::string nested_diagnostic(const E::Nested& e) { return e ? e->diagnostic() : "None"; }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

constexpr std::array<std::string_view, E::kVariantCount> kNames = {
    "PageTampered", "BadPassphrase", "DatabaseLocked", "KeyFileMismatch", "TransactionTooLarge",
    "PageIdExhausted", "TxnIdExhausted", "DatabaseCorrupted", "SlotDowngradeDetected",
    "LegacySlotWriteOnV1File", "ChecksumMismatch", "InvalidPageType", "KeyTooLarge",
    "ValueTooLarge", "ReadBudgetExceeded", "InvalidMagic", "UnsupportedVersion",
    "KeyFileIntegrity", "InvalidKeyFileMagic", "KeyUnwrapFailed", "NoWriteTransaction",
    "WriteTransactionActive", "PageOutOfBounds", "BufferPoolFull", "UnsupportedCipher",
    "UnsupportedKdf", "FipsViolation", "TableNotFound", "TableAlreadyExists",
    "NamedTableHashCollision", "PassphraseRequired", "Sync", "Io", "AuditFailureAfterOperation",
    "DurabilityFailureAfterOperation", "DurabilityAndAuditFailureAfterOperation",
    "CorruptOverflowChain", "RegionSealTampered", "RegionStoreCorrupt", "RegionKeysDisabled",
    "RegionKeysRequireFile", "Interrupted", "TransactionFailed", "ReopenRequired", "RegionInUse",
    "AtomInUse", "CommitSlotTampered", "WriterBusy", "AuditLogUnusable"};

struct MessageOf {
  std::string operator()(const E::PageTampered& e) const {
    return page_id_display(e.page) + " failed MAC verification: data has been tampered with";
  }
  std::string operator()(const E::BadPassphrase&) const { return "incorrect passphrase or wrong key file"; }
  std::string operator()(const E::DatabaseLocked& e) const {
    return e.by_this_process ? "database file is locked by this process, which has it open already"
                             : "database file is locked by another process";
  }
  std::string operator()(const E::KeyFileMismatch&) const {
    return "key file does not match data file (file_id mismatch)";
  }
  std::string operator()(const E::TransactionTooLarge& e) const {
    return "transaction requires more pages than buffer pool capacity (" + num(e.capacity) + ")";
  }
  std::string operator()(const E::PageIdExhausted&) const { return "database page ID space is exhausted"; }
  std::string operator()(const E::TxnIdExhausted&) const { return "database transaction ID space is exhausted"; }
  std::string operator()(const E::DatabaseCorrupted&) const { return "database file is corrupted"; }
  std::string operator()(const E::SlotDowngradeDetected&) const {
    return "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds a "
           "valid legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the binary "
           "that wrote it or restore from a trusted backup";
  }
  std::string operator()(const E::LegacySlotWriteOnV1File&) const {
    return "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: stale "
           "named-table entries exceed the V1 slot capacity";
  }
  std::string operator()(const E::ChecksumMismatch& e) const {
    return "page checksum mismatch on " + page_id_display(e.page) + " (post-decrypt integrity failure)";
  }
  std::string operator()(const E::InvalidPageType& e) const {
    return "invalid page type " + num(e.page_type) + " on " + page_id_display(e.page);
  }
  std::string operator()(const E::KeyTooLarge& e) const {
    return "key too large: " + num(e.size) + " bytes (max " + num(e.max) + ")";
  }
  std::string operator()(const E::ValueTooLarge& e) const {
    return "value too large: " + num(e.size) + " bytes (max " + num(e.max) + ")";
  }
  std::string operator()(const E::ReadBudgetExceeded& e) const {
    return "read materialization budget exceeded: value is " + num(e.size) + " bytes, per-value limit is " +
           num(e.max_value) + " bytes, " + num(e.remaining) + " bytes remain";
  }
  std::string operator()(const E::InvalidMagic& e) const {
    return "invalid magic number: expected 0x" + hex_upper8(e.expected) + ", found 0x" + hex_upper8(e.found);
  }
  std::string operator()(const E::UnsupportedVersion& e) const {
    return "unsupported format version: " + num(e.version);
  }
  std::string operator()(const E::KeyFileIntegrity& e) const {
    const std::string finding = integrity_finding(e);
    if (finding.empty()) return "key file integrity check failed (HMAC mismatch)";
    return std::string(e.backup ? "key backup " : "key file ") + finding;
  }
  std::string operator()(const E::InvalidKeyFileMagic&) const { return "invalid key file magic"; }
  std::string operator()(const E::KeyUnwrapFailed&) const { return "key unwrap failed (AES-KW integrity check)"; }
  std::string operator()(const E::NoWriteTransaction&) const { return "no write transaction active"; }
  std::string operator()(const E::WriteTransactionActive&) const { return "a write transaction is already active"; }
  std::string operator()(const E::PageOutOfBounds& e) const {
    return page_id_display(e.page) + " is out of bounds (beyond high water mark)";
  }
  std::string operator()(const E::BufferPoolFull&) const { return "buffer pool is full and all pages are pinned"; }
  std::string operator()(const E::UnsupportedCipher& e) const { return "unsupported cipher: " + num(e.cipher); }
  std::string operator()(const E::UnsupportedKdf& e) const { return "unsupported KDF algorithm: " + num(e.algorithm); }
  std::string operator()(const E::FipsViolation& e) const { return "FIPS mode violation: " + e.text; }
  std::string operator()(const E::TableNotFound& e) const { return "table not found: " + e.name; }
  std::string operator()(const E::TableAlreadyExists& e) const { return "table already exists: " + e.name; }
  std::string operator()(const E::NamedTableHashCollision& e) const {
    return "table name " + e.requested + " collides with existing table " + e.existing + " in commit-slot hash 0x" +
           hex_lower8(e.hash);
  }
  std::string operator()(const E::PassphraseRequired&) const { return "passphrase is required"; }
  std::string operator()(const E::Sync& e) const { return "sync error: " + e.text; }
  std::string operator()(const E::Io& e) const { return "I/O error: " + e.error.message(); }
  std::string operator()(const E::AuditFailureAfterOperation& e) const {
    return e.operation + " completed, but audit logging failed: " + nested_message(e.source);
  }
  std::string operator()(const E::DurabilityFailureAfterOperation& e) const {
    return e.operation + " completed, but its directory entry could not be confirmed durable: " + e.source.message();
  }
  std::string operator()(const E::DurabilityAndAuditFailureAfterOperation& e) const {
    return e.operation + " completed, but its directory entry could not be confirmed durable: " +
           e.durability.message() + "; audit logging also failed: " + nested_message(e.audit);
  }
  std::string operator()(const E::CorruptOverflowChain& e) const { return "corrupted overflow chain: " + e.text; }
  std::string operator()(const E::RegionSealTampered&) const {
    return "region content failed authentication (wrong key or erased region)";
  }
  std::string operator()(const E::RegionStoreCorrupt& e) const { return e.store + " is corrupt: " + e.text; }
  std::string operator()(const E::RegionKeysDisabled&) const {
    return "per-region cryptographic erasure is not enabled for this database";
  }
  std::string operator()(const E::RegionKeysRequireFile&) const {
    return "per-region cryptographic erasure requires a file-backed database (not in-memory)";
  }
  std::string operator()(const E::Interrupted&) const { return "the operation was cancelled"; }
  std::string operator()(const E::TransactionFailed& e) const {
    const std::string what = e.cancelled ? "was cancelled" : "failed";
    if (e.rolled_back) {
      return "the transaction was rolled back: an earlier statement of it " + what +
             " after changing rows, so none of its changes were committed";
    }
    return "an earlier statement of this transaction " + what +
           " after changing rows; only ROLLBACK, or ROLLBACK TO a savepoint taken before that statement, makes the "
           "transaction usable again";
  }
  std::string operator()(const E::ReopenRequired&) const {
    return "an earlier commit's durability is unknown; reopen the database before writing";
  }
  std::string operator()(const E::RegionInUse& e) const {
    return "memory region " + num(e.region_id) + " is in use by another operation";
  }
  std::string operator()(const E::AtomInUse& e) const {
    return "memory atom " + num(e.atom_id) + " is in use by an external callback";
  }
  std::string operator()(const E::CommitSlotTampered& e) const {
    return "commit slot " + num(e.slot) + " failed MAC verification: the committed state has been tampered with";
  }
  std::string operator()(const E::WriterBusy& e) const {
    return "the database is busy with another thread's write (gave up after the busy timeout of " +
           seconds(e.timeout_seconds) + " s)";
  }
  std::string operator()(const E::AuditLogUnusable& e) const {
    return e.finding +
           "; move this file aside and the database opens, starting a new audit log (the moved file keeps its "
           "entries)";
  }
};

// Payload part of the diagnostic form; empty for variants without one.
struct PayloadOf {
  std::string operator()(const E::PageTampered& e) const { return "(" + page_diagnostic(e.page) + ")"; }
  std::string operator()(const E::TransactionTooLarge& e) const { return " { capacity: " + num(e.capacity) + " }"; }
  std::string operator()(const E::ChecksumMismatch& e) const { return "(" + page_diagnostic(e.page) + ")"; }
  std::string operator()(const E::InvalidPageType& e) const {
    return "(" + num(e.page_type) + ", " + page_diagnostic(e.page) + ")";
  }
  std::string operator()(const E::KeyTooLarge& e) const {
    return " { size: " + num(e.size) + ", max: " + num(e.max) + " }";
  }
  std::string operator()(const E::ValueTooLarge& e) const {
    return " { size: " + num(e.size) + ", max: " + num(e.max) + " }";
  }
  std::string operator()(const E::ReadBudgetExceeded& e) const {
    return " { size: " + num(e.size) + ", max_value: " + num(e.max_value) + ", remaining: " + num(e.remaining) +
           " }";
  }
  std::string operator()(const E::InvalidMagic& e) const {
    return " { expected: " + num(e.expected) + ", found: " + num(e.found) + " }";
  }
  std::string operator()(const E::UnsupportedVersion& e) const { return "(" + num(e.version) + ")"; }
  std::string operator()(const E::KeyFileMismatch& e) const {
    if (e.database.empty() && !e.header_damaged) return {};
    return " { database: " + quoted(e.database) + ", header_damaged: " + (e.header_damaged ? "true" : "false") + " }";
  }
  std::string operator()(const E::KeyFileIntegrity& e) const {
    if (!e.backup && e.invalid_parameter.empty()) return {};
    return std::string(" { backup: ") + (e.backup ? "true" : "false") +
           ", invalid_parameter: " + quoted(e.invalid_parameter) + " }";
  }
  std::string operator()(const E::PageOutOfBounds& e) const { return "(" + page_diagnostic(e.page) + ")"; }
  std::string operator()(const E::UnsupportedCipher& e) const { return "(" + num(e.cipher) + ")"; }
  std::string operator()(const E::UnsupportedKdf& e) const { return "(" + num(e.algorithm) + ")"; }
  std::string operator()(const E::FipsViolation& e) const { return "(" + quoted(e.text) + ")"; }
  std::string operator()(const E::TableNotFound& e) const { return "(" + quoted(e.name) + ")"; }
  std::string operator()(const E::TableAlreadyExists& e) const { return "(" + quoted(e.name) + ")"; }
  std::string operator()(const E::NamedTableHashCollision& e) const {
    return " { requested: " + quoted(e.requested) + ", existing: " + quoted(e.existing) +
           ", hash: " + num(e.hash) + " }";
  }
  std::string operator()(const E::Sync& e) const { return "(" + quoted(e.text) + ")"; }
  std::string operator()(const E::Io& e) const { return "(" + e.error.diagnostic() + ")"; }
  std::string operator()(const E::AuditFailureAfterOperation& e) const {
    return " { operation: " + quoted(e.operation) + ", source: " + nested_diagnostic(e.source) + " }";
  }
  std::string operator()(const E::DurabilityFailureAfterOperation& e) const {
    return " { operation: " + quoted(e.operation) + ", source: " + e.source.diagnostic() + " }";
  }
  std::string operator()(const E::DurabilityAndAuditFailureAfterOperation& e) const {
    return " { operation: " + quoted(e.operation) + ", durability: " + e.durability.diagnostic() +
           ", audit: " + nested_diagnostic(e.audit) + " }";
  }
  std::string operator()(const E::CorruptOverflowChain& e) const { return "(" + quoted(e.text) + ")"; }
  std::string operator()(const E::RegionStoreCorrupt& e) const { return "(" + quoted(e.text) + ")"; }
  std::string operator()(const E::RegionInUse& e) const { return " { region_id: " + num(e.region_id) + " }"; }
  std::string operator()(const E::AtomInUse& e) const { return " { atom_id: " + num(e.atom_id) + " }"; }
  std::string operator()(const E::CommitSlotTampered& e) const { return " { slot: " + num(e.slot) + " }"; }
  std::string operator()(const E::WriterBusy& e) const {
    return " { timeout_seconds: " + seconds(e.timeout_seconds) + " }";
  }
  std::string operator()(const E::AuditLogUnusable& e) const { return "(" + quoted(e.finding) + ")"; }
  std::string operator()(const E::DatabaseLocked& e) const {
    return e.by_this_process ? " { by_this_process: true }" : std::string();
  }
  std::string operator()(const E::TransactionFailed& e) const {
    if (!e.cancelled && !e.rolled_back) return {};
    return std::string(" { cancelled: ") + (e.cancelled ? "true" : "false") +
           ", rolled_back: " + (e.rolled_back ? "true" : "false") + " }";
  }
  template <typename Unit>
  std::string operator()(const Unit&) const {
    static_assert(std::is_empty_v<Unit>, "every variant with a payload needs a diagnostic form");
    return {};
  }
};

}  // namespace

std::string_view StorageError::variant_name() const { return kNames[value_.index()]; }

const IoError* StorageError::ran_out_of_memory() const {
  const Io* io = get_if<Io>();
  return io != nullptr && io->error.kind() == IoErrorKind::OutOfMemory ? &io->error : nullptr;
}

StorageError StorageError::in_file(std::string_view role, std::string_view path) && {
  if (!file_) file_ = std::make_shared<const FileContext>(FileContext{std::string(role), std::string(path)});
  return std::move(*this);
}

std::string StorageError::message() const {
  if (!file_) return std::visit(MessageOf{}, value_);
  const std::string named = file_->role + " " + file_->path;
  // Some texts name a file of their own; with a file named they say what
  // was found in it instead.
  if (const auto* mismatch = get_if<KeyFileMismatch>()) {
    if (mismatch->header_damaged) {
      return "database file " + mismatch->database + ": its header is damaged: its file_id does not match " + named +
             ", whose keys authenticate the file's commit slot";
    }
    if (!mismatch->database.empty()) {
      return named + " does not match database file " + mismatch->database +
             " (their file_ids differ): either the database file's header is damaged or the " + file_->role +
             " belongs to another database";
    }
    return named + ": its file_id does not match the data file's (it belongs to another database, or its header "
                   "is damaged)";
  }
  if (const auto* corrupt = get_if<RegionStoreCorrupt>()) return named + " is corrupt: " + corrupt->text;
  if (const auto* integrity = get_if<KeyFileIntegrity>()) {
    if (const std::string finding = integrity_finding(*integrity); !finding.empty()) return named + ": it " + finding;
  }
  return named + ": " + std::visit(MessageOf{}, value_);
}

std::string StorageError::diagnostic() const {
  return std::string(variant_name()) + std::visit(PayloadOf{}, value_);
}

}  // namespace roz::io
