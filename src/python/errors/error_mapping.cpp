#include "python/errors/error_mapping.h"

#include <array>
#include <optional>

namespace roz::python {
namespace {

using E = ErrorClass;

// By StorageError variant, in declaration order.
constexpr std::array<ErrorClass, 49> kStorageClasses = {
    E::Integrity,     // PageTampered
    E::Encryption,    // BadPassphrase
    E::Operational,   // DatabaseLocked
    E::Encryption,    // KeyFileMismatch
    E::Operational,   // TransactionTooLarge
    E::Operational,   // PageIdExhausted
    E::Operational,   // TxnIdExhausted
    E::Integrity,     // DatabaseCorrupted
    E::Integrity,     // SlotDowngradeDetected
    E::Integrity,     // LegacySlotWriteOnV1File
    E::Integrity,     // ChecksumMismatch
    E::Integrity,     // InvalidPageType
    E::Data,          // KeyTooLarge
    E::Data,          // ValueTooLarge
    E::Data,          // ReadBudgetExceeded
    E::Integrity,     // InvalidMagic
    E::NotSupported,  // UnsupportedVersion
    E::Encryption,    // KeyFileIntegrity
    E::Encryption,    // InvalidKeyFileMagic
    E::Encryption,    // KeyUnwrapFailed
    E::Programming,   // NoWriteTransaction
    E::Programming,   // WriteTransactionActive
    E::Operational,   // PageOutOfBounds
    E::Operational,   // BufferPoolFull
    E::NotSupported,  // UnsupportedCipher
    E::NotSupported,  // UnsupportedKdf
    E::Operational,   // FipsViolation
    E::Programming,   // TableNotFound
    E::Programming,   // TableAlreadyExists
    E::Programming,   // NamedTableHashCollision
    E::Encryption,    // PassphraseRequired
    E::Operational,   // Sync
    E::Operational,   // Io
    E::Operational,   // AuditFailureAfterOperation
    E::Operational,   // DurabilityFailureAfterOperation
    E::Operational,   // DurabilityAndAuditFailureAfterOperation
    E::Integrity,     // CorruptOverflowChain
    E::Integrity,     // RegionSealTampered
    E::Integrity,     // RegionStoreCorrupt
    E::Programming,   // RegionKeysDisabled
    E::Programming,   // RegionKeysRequireFile
    E::Operational,   // Interrupted
    E::Operational,   // TransactionFailed
    E::Operational,   // ReopenRequired
    E::Operational,   // RegionInUse
    E::Operational,   // AtomInUse
    E::Integrity,     // CommitSlotTampered
    E::Operational,   // WriterBusy
    E::Integrity,     // AuditLogUnusable
};
static_assert(kStorageClasses.size() == io::StorageError::kVariantCount);

// Memory that ran out is MemoryError whichever layer carried it up, with
// the text that says what was being done.
std::optional<PyFailure> out_of_memory_failure(const io::IoError* report) {
  if (report == nullptr) return std::nullopt;
  return PyFailure::lazy(PyExc_MemoryError, report->message());
}

const io::IoError* ran_out_of_memory(const sql::SqlError& error) {
  const io::StorageError* wrapped = error.storage_error();
  return wrapped != nullptr ? wrapped->ran_out_of_memory() : nullptr;
}

const io::IoError* ran_out_of_memory(const mem::MemoryError& error) {
  if (const auto* sql = error.get_if<mem::MemoryError::Sql>()) return ran_out_of_memory(sql->error);
  if (const auto* storage = error.get_if<mem::MemoryError::Storage>()) return storage->error.ran_out_of_memory();
  if (const auto* io = error.get_if<mem::MemoryError::Io>()) {
    return io->error.kind() == io::IoErrorKind::OutOfMemory ? &io->error : nullptr;
  }
  return nullptr;
}

}  // namespace

ErrorClass storage_error_class_at(std::size_t variant_index) { return kStorageClasses.at(variant_index); }

ErrorClass storage_error_class(const io::StorageError& error) { return kStorageClasses[error.index()]; }

ErrorClass sql_error_class(const sql::SqlError& error) { return sql_error_class_of(error.kind(), error.storage_error()); }

ErrorClass sql_error_class_of(sql::SqlErrorKind kind, const io::StorageError* wrapped) {
  using K = sql::SqlErrorKind;
  switch (kind) {
    case K::DuplicateKey:
    case K::NotNullViolation:
    case K::UniqueViolation:
    case K::CheckViolation:
    case K::ForeignKeyViolation:
      return E::Integrity;
    case K::TypeMismatch:
    case K::RowTooLarge:
    case K::KeyTooLarge:
    case K::InvalidValue:
    case K::DivisionByZero:
    case K::IntegerOverflow:
    case K::InvalidDateLiteral:
    case K::InvalidTimeLiteral:
    case K::InvalidTimestampLiteral:
    case K::InvalidIntervalLiteral:
    case K::InvalidExtractField:
    case K::InvalidDateTruncUnit:
    case K::InvalidTimezone:
      return E::Data;
    case K::Unsupported:
    case K::TimeZoneUnsupported:
      return E::NotSupported;
    case K::RecursiveCteMaxIterations:
    case K::MatviewNotPopulated:
      return E::Operational;
    case K::Storage:
      return wrapped != nullptr ? storage_error_class(*wrapped) : E::Operational;
    default:
      return E::Programming;
  }
}

PyFailure core_error_to_pyerr(const io::StorageError& error) {
  if (auto memory = out_of_memory_failure(error.ran_out_of_memory())) return std::move(*memory);
  return pyerr_from_class(storage_error_class(error), error.message());
}

PyFailure sql_error_to_pyerr(const sql::SqlError& error) {
  if (auto memory = out_of_memory_failure(ran_out_of_memory(error))) return std::move(*memory);
  return pyerr_from_class(sql_error_class(error), error.message());
}

PyFailure ann_build_error_to_pyerr(const tavex::AnnBuildError& error) {
  return pyerr_from_class(E::Data, error.to_string());
}

PyFailure json_error_to_pyerr(const sql::json::JsonError& error) {
  if (error.code() == sql::json::JsonError::Code::Syntax && error.syntax_error().line != 0) {
    return pyerr_from_class(E::Data, error.syntax_error().message());
  }
  return pyerr_from_class(E::Data, error.message());
}

ErrorClass memory_error_class(const mem::MemoryError& error) {
  using K = mem::MemoryError::Kind;
  switch (error.kind()) {
    case K::Sql:
      return sql_error_class(error.get_if<mem::MemoryError::Sql>()->error);
    case K::EmbeddingBackend:
    case K::Io:
      return E::Operational;
    case K::Storage:
      return storage_error_class(error.get_if<mem::MemoryError::Storage>()->error);
    case K::RegionForgotten:
      return E::Encryption;
    case K::RegionNotFound:
    case K::RegionNotAttached:
      return E::Programming;
    case K::LinkCycle:
      return E::Integrity;
    default:
      return E::Data;
  }
}

PyFailure memory_error_to_pyerr(const mem::MemoryError& error) {
  if (auto memory = out_of_memory_failure(ran_out_of_memory(error))) return std::move(*memory);
  return pyerr_from_class(memory_error_class(error), error.message());
}

PyFailure embed_error_to_pyerr(const mem::EmbedError& error) {
  return memory_error_to_pyerr(mem::MemoryError::EmbeddingBackend{error.message});
}

}  // namespace roz::python
