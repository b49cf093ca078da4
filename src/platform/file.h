// Files through POSIX: an owning descriptor, careful opening, whole reads and
// writes (positional or sequential), durable flushes and the exclusive lock.
//
// Every call that the kernel may interrupt is retried on EINTR; every other
// failure is returned as a `PlatformError` naming the call. Nothing here
// decides policy (which files are durable, what a lock conflict means): the
// storage layer builds its rules on these.
//
// Opening refuses a final symbolic link (O_NOFOLLOW) and, unless asked
// otherwise, anything but a regular file: the open itself does not block on
// a FIFO or device (O_NONBLOCK), the descriptor's type is checked with
// fstat, and blocking mode is restored for a regular file. New files get the
// given permission bits before the umask, e.g. 0600 for key material.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "platform/platform_error.h"

namespace roz::platform {

// Owns one file descriptor and closes it when released (close errors are
// ignored there; `close_fd` reports them).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Closes the descriptor (it is closed even when this reports an error).
std::expected<void, PlatformError> close_fd(UniqueFd fd);

struct OpenOptions {
  bool write = false;             // read and write; otherwise read only
  bool create = false;            // O_CREAT
  bool exclusive = false;         // with create: the path must not exist (O_EXCL)
  bool truncate = false;          // O_TRUNC
  bool append = false;            // O_APPEND
  bool follow_symlinks = false;   // false: a final symbolic link fails (ELOOP)
  bool regular_only = true;       // anything but a regular file fails
  mode_t mode = 0666;             // permission bits of a created file, before the umask
};

// A non-regular file fails with kind InvalidInput and the text
// "<path> is not a regular file".
std::expected<UniqueFd, PlatformError> open_file(const std::string& path, const OpenOptions& options);
std::expected<UniqueFd, PlatformError> open_directory(const std::string& path);

// Reads exactly out.size() bytes at `offset`; running into the end of the
// file is kind UnexpectedEof.
std::expected<void, PlatformError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// One sequential read: the number of bytes read, 0 at the end of the file.
std::expected<std::size_t, PlatformError> read_some(int fd, std::span<std::uint8_t> out);
// Write every byte, in pieces of at most 2^31 - 1 bytes; a write that makes
// no progress is kind WriteZero ("failed to write whole buffer").
std::expected<void, PlatformError> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data);
std::expected<void, PlatformError> write_all(int fd, std::span<const std::uint8_t> data);
// write_all_at, each piece written and made durable in one call
// (pwritev2 with RWF_DSYNC): the bytes and the metadata needed to read them
// back reach stable storage, as write_all_at followed by data_flush would
// make them, but other unsynced writes of the file may stay unsynced. On
// failure it is unknown how much of the range was written or made durable.
std::expected<void, PlatformError> write_all_at_synced(int fd, std::uint64_t offset,
                                                       std::span<const std::uint8_t> data);
// Writes the pieces back to back from `offset` on, as one contiguous range,
// with as few gathering writes (pwritev) as the system's limits allow.
std::expected<void, PlatformError> write_all_gathered_at(int fd, std::uint64_t offset,
                                                         std::span<const std::span<const std::uint8_t>> pieces);

// Makes the file's data and metadata durable (fsync: on Linux it reaches
// stable storage, the role F_FULLFSYNC plays elsewhere).
std::expected<void, PlatformError> full_flush(int fd);
// Makes the file's data durable with the metadata needed to read it back,
// its length included (fdatasync), but not its timestamps: no journal
// commit when only bytes inside the file changed.
std::expected<void, PlatformError> data_flush(int fd);
// Asks the system to start writing the file's dirty pages in the range to
// the device, without waiting and without flushing the device's cache
// (sync_file_range with SYNC_FILE_RANGE_WRITE). Makes nothing durable: a
// later data_flush or full_flush does, with less left to wait for. The
// range lies within the addressable byte range (offsets below 2^63).
std::expected<void, PlatformError> start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// Opens the directory, flushes it fully and closes it: makes created,
// renamed and removed entries in it durable.
std::expected<void, PlatformError> sync_directory(const std::string& path);

// flock(LOCK_EX | LOCK_NB): true when taken, false when another open file
// holds it. The lock lives as long as the open file description.
std::expected<bool, PlatformError> try_lock_exclusive(int fd);
// flock(LOCK_UN): gives the lock up for the open file description, and so
// for every descriptor that shares it (those a forked child inherited).
void unlock(int fd);
// Whether another descriptor of this process holds the flock of the file
// `fd` is open on: what a refused try_lock_exclusive means when this
// process, not another, has the file open already. False when it cannot
// tell.
bool flock_held_by_this_process(int fd);

std::expected<struct stat, PlatformError> file_status(int fd);
// lstat: a symbolic link is described, not followed.
std::expected<struct stat, PlatformError> path_status_nofollow(const std::string& path);
std::expected<std::uint64_t, PlatformError> file_size(int fd);
std::expected<void, PlatformError> set_file_size(int fd, std::uint64_t size);
// Grows the file to `size` with its blocks allocated (posix_fallocate), so
// that later writes into the range, through a mapping too, cannot run out
// of space. A full file system is ENOSPC, a file-size limit EFBIG (SIGXFSZ
// is the caller's to ignore). The size stays as it was on failure. A file
// already `size` long or longer is left alone.
std::expected<void, PlatformError> reserve_file_size(int fd, std::uint64_t size);
std::expected<void, PlatformError> set_permissions(int fd, mode_t mode);
std::expected<void, PlatformError> rename_path(const std::string& from, const std::string& to);
std::expected<void, PlatformError> remove_file(const std::string& path);

}  // namespace roz::platform
