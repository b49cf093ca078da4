// FileSystem: the file operations through which the database handle touches
// its side files (audit log and its rotation work, key file, key backup,
// key stores) and creates the database file.
//
// Every call maps onto one POSIX step of the platform layer, and the default
// instance (`FileSystem::posix()`) does exactly that. The interface exists so
// that tests can put a fault-injecting file system in its place and fail or
// "crash" at any single mutating step (create, write, truncate, flush,
// permission change, rename, remove, directory create/remove/flush), which
// is how the multi-file protocols are shown to be crash-safe.
//
// Descriptors are real descriptors owned by `platform::UniqueFd`. Paths are
// byte strings. Symbolic links are never followed in the last component:
// `status` describes a link as `Other`, and `open_regular` refuses anything
// but a regular file. Failures are the I/O error of the failing call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "io/durable_file.h"
#include "io/io_error.h"
#include "platform/file.h"

namespace roz::core {

using io::IoError;
using io::IoErrorKind;

template <typename T>
using FsResult = std::expected<T, IoError>;

enum class EntryType : std::uint8_t { Missing, Regular, Directory, Other };

struct EntryStatus {
  EntryType type = EntryType::Missing;
  mode_t mode = 0;  // permission bits
  std::uint64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The process-wide instance over the real file system.
  static FileSystem& posix();

  // Reading; never faulted.
  virtual FsResult<EntryStatus> status(const std::string& path);
  virtual FsResult<platform::UniqueFd> open_regular(const std::string& path, bool writable);
  // Opens an existing database file for reading and writing; unlike
  // `open_regular` a symbolic link to it is followed.
  virtual FsResult<platform::UniqueFd> open_database_file(const std::string& path);
  // Fills `out` completely; running into the end of the file is kind
  // UnexpectedEof.
  virtual FsResult<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
  // One read: the bytes read, 0 at the end of the file.
  virtual FsResult<std::size_t> read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
  virtual FsResult<std::uint64_t> size(int fd);
  virtual FsResult<mode_t> permissions(int fd);
  // The names in a directory, without "." and "..".
  virtual FsResult<std::vector<std::string>> list_directory(const std::string& path);

  // Mutating steps.
  // Opens for reading and writing a file that must not exist yet.
  virtual FsResult<platform::UniqueFd> create_new(const std::string& path, mode_t mode);
  virtual FsResult<void> write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data);
  virtual FsResult<void> truncate(int fd, std::uint64_t length);
  virtual FsResult<void> flush(int fd);
  virtual FsResult<void> set_permissions(int fd, mode_t mode);
  // Flushes the directory that holds `path` ("." for a bare name).
  virtual FsResult<void> sync_parent_dir(const std::string& path);
  virtual FsResult<void> rename(const std::string& from, const std::string& to);
  virtual FsResult<void> remove_file(const std::string& path);
  // Creates a directory that must not exist yet.
  virtual FsResult<void> make_directory(const std::string& path, mode_t mode);
  virtual FsResult<void> remove_directory(const std::string& path);
  // The whole-file operations of the storage base, each one step here.
  virtual io::AtomicReplaceOutcome atomic_replace(const std::string& target, std::span<const std::uint8_t> content,
                                                  io::FileMode mode);
  virtual FsResult<void> create_new_durable(const std::string& path, std::span<const std::uint8_t> content,
                                            io::FileMode mode);
};

// An error of the engine's own with the given kind and text.
inline IoError io_failure(IoErrorKind kind, std::string text) { return IoError::custom(kind, std::move(text)); }
// The kind of a refusal that damaged or unexpected file content causes.
inline constexpr IoErrorKind kInvalidData = IoErrorKind::InvalidData;
inline constexpr IoErrorKind kUnsupported = IoErrorKind::Unsupported;

}  // namespace roz::core
