// StorageError: the one error type of the storage base, the transaction
// layer and the database handle.
//
// A tagged union of 49 variants, each with a small fixed payload and one
// fixed English message. The order of the alternatives is part of the
// contract (the host binding maps variants by position), so new variants go
// at the end. Messages are produced here and nowhere else; page ids in them
// use the display form "page:N", which stands for the word "page" too.
// Nested errors are shared immutable values: copying one is cheap.
//
// An error found in one of the files a database keeps (the database file,
// its key file, audit log, region and atom key stores, a backup or
// compaction copy) carries which file it is: a role ("audit log") and a
// path, set once by the code that knows which file it read (the first one
// set stays, being the most precise). The message then begins with them,
// so a user acts on the right file; the variant, and with it the error's
// kind, is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "io/ids.h"
#include "io/io_error.h"

namespace roz::io {

class StorageError {
 public:
  using Nested = std::shared_ptr<const StorageError>;

  struct PageTampered { PageId page; };
  struct BadPassphrase {};
  // `by_this_process`: the lock is held by another descriptor of the
  // process that asked (its own earlier open of the file).
  struct DatabaseLocked { bool by_this_process = false; };
  // A side file's file_id (a key file's, a key backup's, an audit log's)
  // differs from the database file's. `database` names the database file
  // when the error says which; `header_damaged`: the side file's keys
  // authenticate a commit slot of it, so its header's file_id is what
  // changed.
  struct KeyFileMismatch {
    std::string database;
    bool header_damaged = false;
  };
  struct TransactionTooLarge { std::uint64_t capacity; };
  struct PageIdExhausted {};
  struct TxnIdExhausted {};
  struct DatabaseCorrupted {};
  struct SlotDowngradeDetected {};
  struct LegacySlotWriteOnV1File {};
  struct ChecksumMismatch { PageId page; };
  struct InvalidPageType { std::uint16_t page_type; PageId page; };
  struct KeyTooLarge { std::uint64_t size; std::uint64_t max; };
  struct ValueTooLarge { std::uint64_t size; std::uint64_t max; };
  struct ReadBudgetExceeded { std::uint64_t size; std::uint64_t max_value; std::uint64_t remaining; };
  struct InvalidMagic { std::uint32_t expected; std::uint32_t found; };
  struct UnsupportedVersion { std::uint32_t version; };
  // A key file's, or with `backup` a key backup's, tag does not verify, or
  // (with `invalid_parameter` naming it) a stored KDF parameter is out of
  // range, which no file this system wrote holds.
  struct KeyFileIntegrity {
    bool backup = false;
    std::string invalid_parameter;
  };
  struct InvalidKeyFileMagic {};
  struct KeyUnwrapFailed {};
  struct NoWriteTransaction {};
  struct WriteTransactionActive {};
  struct PageOutOfBounds { PageId page; };
  struct BufferPoolFull {};
  struct UnsupportedCipher { std::uint8_t cipher; };
  struct UnsupportedKdf { std::uint8_t algorithm; };
  struct FipsViolation { std::string text; };
  struct TableNotFound { std::string name; };
  struct TableAlreadyExists { std::string name; };
  struct NamedTableHashCollision { std::string requested; std::string existing; std::uint32_t hash; };
  struct PassphraseRequired {};
  struct Sync { std::string text; };
  struct Io { IoError error; };
  struct AuditFailureAfterOperation { std::string operation; Nested source; };
  struct DurabilityFailureAfterOperation { std::string operation; IoError source; };
  struct DurabilityAndAuditFailureAfterOperation { std::string operation; IoError durability; Nested audit; };
  struct CorruptOverflowChain { std::string text; };
  struct RegionSealTampered {};
  struct RegionStoreCorrupt { std::string text; std::string store = "region key store"; };  // store: which one
  struct RegionKeysDisabled {};
  struct RegionKeysRequireFile {};
  struct Interrupted {};
  // A write transaction that a statement spoiled by failing (with
  // `cancelled`: by being cancelled) after it had changed rows; with
  // `rolled_back` the refusal is the commit's, which dropped it.
  struct TransactionFailed {
    bool cancelled = false;
    bool rolled_back = false;
  };
  struct ReopenRequired {};
  struct RegionInUse { std::uint64_t region_id; };
  struct AtomInUse { std::uint64_t atom_id; };
  struct CommitSlotTampered { std::uint64_t slot; };
  // Another thread kept the writer past the waiting writer's busy timeout.
  struct WriterBusy { double timeout_seconds; };
  // The live audit log's header cannot be used (`finding` says why: a
  // damaged magic, version or file_id, a downgrade, a file too short); the
  // message tells the way out.
  struct AuditLogUnusable { std::string finding; };

  using Value = std::variant<
      PageTampered, BadPassphrase, DatabaseLocked, KeyFileMismatch, TransactionTooLarge,
      PageIdExhausted, TxnIdExhausted, DatabaseCorrupted, SlotDowngradeDetected,
      LegacySlotWriteOnV1File, ChecksumMismatch, InvalidPageType, KeyTooLarge, ValueTooLarge,
      ReadBudgetExceeded, InvalidMagic, UnsupportedVersion, KeyFileIntegrity, InvalidKeyFileMagic,
      KeyUnwrapFailed, NoWriteTransaction, WriteTransactionActive, PageOutOfBounds, BufferPoolFull,
      UnsupportedCipher, UnsupportedKdf, FipsViolation, TableNotFound, TableAlreadyExists,
      NamedTableHashCollision, PassphraseRequired, Sync, Io, AuditFailureAfterOperation,
      DurabilityFailureAfterOperation, DurabilityAndAuditFailureAfterOperation,
      CorruptOverflowChain, RegionSealTampered, RegionStoreCorrupt, RegionKeysDisabled,
      RegionKeysRequireFile, Interrupted, TransactionFailed, ReopenRequired, RegionInUse, AtomInUse,
      CommitSlotTampered, WriterBusy, AuditLogUnusable>;

  static constexpr std::size_t kVariantCount = std::variant_size_v<Value>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  StorageError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  // Shorthand for the common `Io` case.
  static StorageError io(IoError error) { return Io{std::move(error)}; }
  static StorageError io(IoErrorKind kind, std::string text) {
    return Io{IoError::custom(kind, std::move(text))};
  }
  // Memory run out, as IoError::out_of_memory says it.
  static StorageError out_of_memory(std::string_view doing) { return Io{IoError::out_of_memory(doing)}; }
  static StorageError out_of_memory(const std::bad_alloc& failure, std::string_view doing) {
    return Io{IoError::out_of_memory(failure, doing)};
  }
  // The report of memory that ran out when this error is one (an `Io`
  // error of kind OutOfMemory); null otherwise.
  const IoError* ran_out_of_memory() const;
  static Nested nest(StorageError error) {
    return std::make_shared<const StorageError>(std::move(error));
  }

  template <typename V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value_); }
  const Value& value() const { return value_; }
  // Position of the variant in declaration order.
  std::size_t index() const { return value_.index(); }
  std::string_view variant_name() const;

  // The same error, said to be about the file `path` in the role `role`
  // (kept when a file was named already).
  StorageError in_file(std::string_view role, std::string_view path) &&;
  // The role and path given to `in_file`, or empty.
  std::string_view file_role() const { return file_ ? std::string_view(file_->role) : std::string_view(); }
  std::string_view file_path() const { return file_ ? std::string_view(file_->path) : std::string_view(); }

  // The fixed English message with the payload substituted, after "{role}
  // {path}: " when a file is named.
  std::string message() const;
  // Variant name and payload, for logs and test failures:
  // "ReadBudgetExceeded { size: 1, max_value: 2, remaining: 3 }".
  std::string diagnostic() const;

 private:
  struct FileContext {
    std::string role;
    std::string path;
  };
  Value value_;
  std::shared_ptr<const FileContext> file_;
};

}  // namespace roz::io
