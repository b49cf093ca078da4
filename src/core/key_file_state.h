// KeyFileState: what an open database knows about its key file — the path,
// the record as verified at open (or as last written through this handle),
// and the key that tags records of the authenticated policy — behind the
// one lock that serialises every read-modify-write of the file.
//
// The record in memory is the reference: a re-read that finds other bytes
// on disk (replaced, edited, truncated, grown by another hand) is refused
// with KeyFileIntegrity before anything is derived or written. Writes go
// through an atomic replacement; once the rename has happened the new
// record is in effect, and a failed directory flush comes back as a note
// beside the success rather than as a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_roles.h"
#include "core/file_system.h"
#include "crypto/key_file.h"
#include "io/storage_error.h"
#include "platform/secret.h"

namespace roz::core {

// Reads a regular file that must be exactly `size` bytes and must not grow
// while it is read ("incorrect size: ...", "its size changed while it was
// being read"); every error names the file, in the role given.
std::expected<std::vector<std::uint8_t>, io::StorageError> read_exact_size_file(FileSystem& fs, const std::string& path,
                                                                                std::size_t size,
                                                                                std::string_view role);

// The checks of a key file that need no key, in their order:
// InvalidKeyFileMagic, UnsupportedVersion, UnsupportedCipher, UnsupportedKdf,
// KeyFileIntegrity (flags, flag byte, reserved zero bytes).
std::expected<void, io::StorageError> check_key_file_fields(const crypto::KeyFile& record);

class KeyFileState {
 public:
  // An in-memory database has an empty path and a record that is never
  // written.
  KeyFileState(FileSystem& fs, std::string path, crypto::KeyFile record, platform::SecretKey mac_key);

  const std::string& path() const { return path_; }
  std::mutex& lock() const { return mu_; }
  FileSystem& file_system() const { return fs_; }

  // The caller holds `lock()` for these four.
  const crypto::KeyFile& record() const { return record_; }
  crypto::KeyView mac_key() const { return mac_key_.bytes(); }
  // The checked re-read: the file's bytes must equal the record's.
  std::expected<crypto::KeyFile, io::StorageError> reread() const;
  // Replaces the file with the record and keeps it as the reference; the
  // directory flush's failure, when the replacement took effect, is the
  // returned note.
  std::expected<std::optional<io::IoError>, io::StorageError> write(const crypto::KeyFile& record);

 private:
  FileSystem& fs_;
  std::string path_;
  mutable std::mutex mu_;
  crypto::KeyFile record_;
  platform::SecretKey mac_key_;
};

}  // namespace roz::core
