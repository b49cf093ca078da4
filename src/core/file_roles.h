// The names by which errors tell a user which of a database's files they
// are about (StorageError::in_file): the database file itself, the key
// file, the audit log (and its rotated generations), the region and atom
// key stores, and the destination of a backup or compaction copy. Also the
// one finding that every header check of them shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/storage_error.h"

namespace roz::core {

inline constexpr std::string_view kDatabaseFileRole = "database file";
inline constexpr std::string_view kKeyFileRole = "key file";
inline constexpr std::string_view kKeyBackupRole = "key backup";
inline constexpr std::string_view kAuditLogRole = "audit log";
inline constexpr std::string_view kRegionStoreRole = "region key store";
inline constexpr std::string_view kAtomStoreRole = "atom key store";
inline constexpr std::string_view kBackupRole = "backup";
inline constexpr std::string_view kCompactionRole = "compaction copy";

// A file of `length` bytes that cannot hold its `header`-byte header (Io,
// unexpected end of file: what reading the header would have said).
inline io::StorageError shorter_than_header(std::uint64_t length, std::uint64_t header) {
  return io::StorageError::io(io::IoErrorKind::UnexpectedEof, "shorter than its header: " + std::to_string(length) +
                                                                  " of " + std::to_string(header) + " bytes");
}

// A database file of `length` bytes whose last commit's high-water mark of
// `pages` pages needs `end` bytes: the file was cut short (Io, unexpected
// end of file).
inline io::StorageError truncated_file(std::uint64_t length, std::uint32_t pages, std::uint64_t end) {
  return io::StorageError::io(io::IoErrorKind::UnexpectedEof,
                              "truncated: " + std::to_string(length) + " bytes, but its last commit's high-water " +
                                  "mark of " + std::to_string(pages) + " pages needs " + std::to_string(end) +
                                  " bytes");
}

}  // namespace roz::core
