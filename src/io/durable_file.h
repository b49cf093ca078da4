// Durable operations on the side files beside a database (key file, key
// backup, audit log, key stores) and the exclusive lock on the database.
//
// They fix how a change reaches stable storage: a full flush of the file
// (fsync on Linux, retried on EINTR), then a flush of the directory that
// holds a created or renamed entry. Whole-file replacement writes a
// uniquely named temporary file beside the target ("<target>.tmp.<pid>.<n>",
// n from a process-wide counter), flushes it and renames it over the target.
// A temporary or half-created file is removed when an operation fails
// before its final rename or flush.
//
// Files that hold key material (wrapped keys, salts) are created with
// permission bits 0600 (`FileMode::KeyMaterial`) so that they are never
// readable by others, not even while being written, and a replacement of
// key material ends 0600 whatever the replaced file had; any other
// replacement takes the replaced file's bits.
//
// Paths are byte strings. Failures are the I/O error of the failing call;
// `lock_exclusive` alone speaks StorageError (DatabaseLocked).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "io/io_error.h"
#include "io/storage_error.h"
#include "platform/file.h"

namespace roz::io {

enum class FileMode : std::uint8_t {
  Default,      // 0666 before the umask
  KeyMaterial,  // 0600
};

struct AtomicReplaceOutcome {
  enum class Kind : std::uint8_t {
    Replaced,            // content in place and flushed, directory entry too
    ReplacedNotDurable,  // renamed, but the directory flush failed
    NotReplaced,         // the target is as it was
  };
  Kind kind;
  std::optional<IoError> error;  // set unless Replaced
};

// Default `mode`: 0666 before the umask for a new target, an existing
// target's bits carry over. KeyMaterial: 0600 in both cases.
AtomicReplaceOutcome atomic_replace(const std::string& target, std::span<const std::uint8_t> content,
                                    FileMode mode = FileMode::Default);

// The temporary path of one replacement attempt, and the counter value the
// next attempt takes; for tests.
std::string atomic_temp_path(const std::string& target, std::uint64_t counter);
std::uint64_t next_atomic_temp_counter();

namespace fs {

using Result = std::expected<void, IoError>;

// Opens an existing regular file (never creates), for reading or reading
// and writing; a symbolic link or special file is refused without blocking.
std::expected<platform::UniqueFd, IoError> open_regular(const std::string& path, bool writable);
// Flushes the directory holding `path` ("." for a bare name or "/").
Result sync_parent_dir(const std::string& path);
// True, false (nothing at the path), or the error; symbolic links are not
// followed.
std::expected<bool, IoError> try_exists(const std::string& path);
// Creates or truncates, writes, flushes, closes, flushes the directory.
Result write_file_durable(const std::string& path, std::span<const std::uint8_t> content,
                          FileMode mode = FileMode::Default);
// Creates a file that must not exist, writes, flushes, closes, flushes the
// directory; removes it again when any step fails.
Result create_new_durable(const std::string& path, std::span<const std::uint8_t> content,
                          FileMode mode = FileMode::Default);
Result append_durable(const std::string& path, std::span<const std::uint8_t> bytes);
Result write_block_durable(const std::string& path, std::uint64_t offset, std::span<const std::uint8_t, 512> block);
Result set_len_durable(const std::string& path, std::uint64_t length);
// Copies a regular file into a new file that ends with the source's
// permission bits, and flushes the copy (not its directory). The copy is
// 0600 while being written.
Result copy_file_durable(const std::string& source, const std::string& destination);
// Exclusive flock, tried again while another open file holds it until
// `patience` has passed (none by default: one try): then DatabaseLocked,
// saying whether that open file is this process's own. The lock lasts as
// long as the descriptor stays open.
std::expected<void, StorageError> lock_exclusive(int fd,
                                                 std::chrono::duration<double> patience = std::chrono::duration<double>{0});

}  // namespace fs
}  // namespace roz::io
