#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace roz::platform {
namespace {

// Both the kernel's and our own cap on one transfer.
constexpr std::size_t kMaxTransfer = INT_MAX;

std::unexpected<PlatformError> os_error(std::string_view operation) {
  return std::unexpected(PlatformError::last_os_error(operation));
}

bool offset_fits(std::uint64_t offset, std::size_t len) {
  return offset <= static_cast<std::uint64_t>(INT64_MAX) && len <= static_cast<std::uint64_t>(INT64_MAX) - offset;
}

std::unexpected<PlatformError> range_error(std::string_view operation) {
  return std::unexpected(PlatformError::of_kind(ErrorKind::InvalidInput, operation, "file offset out of range"));
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, PlatformError> close_fd(UniqueFd fd) {
  const int raw = fd.release();
  if (raw < 0) return {};
  // On Linux the descriptor is gone even when close reports EINTR; retrying
  // could close a descriptor another thread has just opened.
  if (::close(raw) != 0 && errno != EINTR) return os_error("close");
  return {};
}

std::expected<UniqueFd, PlatformError> open_file(const std::string& path, const OpenOptions& options) {
  int flags = O_CLOEXEC | (options.write ? O_RDWR : O_RDONLY);
  if (options.create) flags |= O_CREAT;
  if (options.create && options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  if (!options.follow_symlinks) flags |= O_NOFOLLOW;
  if (options.regular_only) flags |= O_NONBLOCK;
  int raw;
  do {
    raw = ::open(path.c_str(), flags, options.mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error("open");
  UniqueFd fd(raw);
  if (options.regular_only) {
    auto st = file_status(fd.get());
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode)) {
      return std::unexpected(PlatformError::of_kind(ErrorKind::InvalidInput, "open", path + " is not a regular file"));
    }
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return os_error("fcntl");
  }
  return fd;
}

std::expected<UniqueFd, PlatformError> open_directory(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error("open");
  return UniqueFd(raw);
}

std::expected<void, PlatformError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!offset_fits(offset, out.size())) return range_error("pread");
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min(out.size() - done, kMaxTransfer);
    const ssize_t got = ::pread(fd, out.data() + done, n, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error("pread");
    }
    if (got == 0) {
      return std::unexpected(PlatformError::of_kind(ErrorKind::UnexpectedEof, "pread", "failed to fill whole buffer"));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::size_t, PlatformError> read_some(int fd, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), kMaxTransfer);
  while (true) {
    const ssize_t got = ::read(fd, out.data(), n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return os_error("read");
  }
}

namespace {

enum class WriteKind { Sequential, Positional, PositionalSynced };

std::expected<void, PlatformError> write_loop(int fd, WriteKind kind, std::uint64_t offset,
                                              std::span<const std::uint8_t> data) {
  const char* op = kind == WriteKind::Sequential ? "write" : kind == WriteKind::Positional ? "pwrite" : "pwritev2";
  if (kind != WriteKind::Sequential && !offset_fits(offset, data.size())) return range_error(op);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(data.size() - done, kMaxTransfer);
    const auto at = static_cast<off_t>(offset + done);
    ssize_t put;
    if (kind == WriteKind::PositionalSynced) {
      iovec piece{const_cast<std::uint8_t*>(data.data() + done), n};
      put = ::pwritev2(fd, &piece, 1, at, RWF_DSYNC);
    } else {
      put = kind == WriteKind::Positional ? ::pwrite(fd, data.data() + done, n, at) : ::write(fd, data.data() + done, n);
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(op);
    }
    if (put == 0) {
      return std::unexpected(PlatformError::of_kind(ErrorKind::WriteZero, op, "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace

std::expected<void, PlatformError> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
  return write_loop(fd, WriteKind::Positional, offset, data);
}

std::expected<void, PlatformError> write_all_at_synced(int fd, std::uint64_t offset,
                                                       std::span<const std::uint8_t> data) {
  return write_loop(fd, WriteKind::PositionalSynced, offset, data);
}

std::expected<void, PlatformError> write_all(int fd, std::span<const std::uint8_t> data) {
  return write_loop(fd, WriteKind::Sequential, 0, data);
}

std::expected<void, PlatformError> write_all_gathered_at(int fd, std::uint64_t offset,
                                                         std::span<const std::span<const std::uint8_t>> pieces) {
  std::uint64_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (!offset_fits(offset, total)) return range_error("pwritev");
  std::array<iovec, IOV_MAX> iov;
  std::size_t next = 0;  // the first piece not yet written whole
  std::size_t skip = 0;  // how much of it is written
  while (true) {
    while (next < pieces.size() && skip == pieces[next].size()) {
      ++next;
      skip = 0;
    }
    if (next == pieces.size()) return {};
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (std::size_t i = next; i < pieces.size() && count < iov.size(); ++i) {
      const auto rest = pieces[i].subspan(i == next ? skip : 0);
      const std::size_t n = std::min(rest.size(), kMaxTransfer - bytes);
      if (rest.empty()) continue;
      if (n == 0) break;
      iov[count++] = iovec{const_cast<std::uint8_t*>(rest.data()), n};
      bytes += n;
      if (n < rest.size()) break;
    }
    const ssize_t put = ::pwritev(fd, iov.data(), static_cast<int>(count), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error("pwritev");
    }
    if (put == 0) {
      return std::unexpected(PlatformError::of_kind(ErrorKind::WriteZero, "pwritev", "failed to write whole buffer"));
    }
    offset += static_cast<std::uint64_t>(put);
    for (std::size_t done = static_cast<std::size_t>(put); done > 0;) {
      const std::size_t step = std::min(done, pieces[next].size() - skip);
      skip += step;
      done -= step;
      if (skip == pieces[next].size()) {
        ++next;
        skip = 0;
      }
    }
  }
}

std::expected<void, PlatformError> data_flush(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return os_error("fdatasync");
  }
  return {};
}

std::expected<void, PlatformError> start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  while (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno != EINTR) return os_error("sync_file_range");
  }
  return {};
}

std::expected<void, PlatformError> full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error("fsync");
  }
  return {};
}

std::expected<void, PlatformError> sync_directory(const std::string& path) {
  auto dir = open_directory(path);
  if (!dir) return std::unexpected(dir.error());
  if (auto flushed = full_flush(dir->get()); !flushed) return flushed;
  return close_fd(std::move(*dir));
}

std::expected<bool, PlatformError> try_lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_error("flock");
  }
  return true;
}

void unlock(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

namespace {

// The kernel lists, in a descriptor's fdinfo, the locks its open file
// description holds, with the process that took each:
// "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <dev>:<inode> 0 EOF". A child
// that inherited the descriptor sees its parent's pid there: the parent,
// not the child, opened the file.
bool description_holds_own_flock(int fd) {
  auto info = open_file("/proc/self/fdinfo/" + std::to_string(fd), OpenOptions{});
  if (!info) return false;
  std::string text;
  std::array<std::uint8_t, 512> chunk{};
  while (text.size() < 64 * 1024) {
    auto n = read_some(info->get(), chunk);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  const int self = ::getpid();
  for (std::size_t at = text.find("lock:"); at != std::string::npos; at = text.find("lock:", at + 1)) {
    std::array<char, 16> type{};
    int pid = 0;
    if (std::sscanf(text.c_str() + at, "lock: %*d: %15s %*s %*s %d", type.data(), &pid) == 2 &&
        std::string_view(type.data()) == "FLOCK" && pid == self) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool flock_held_by_this_process(int fd) {
  struct stat file{};
  if (::fstat(fd, &file) != 0) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool held = false;
  while (!held) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long other = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || other == fd || other == ::dirfd(dir)) continue;
    struct stat st{};
    if (::fstat(static_cast<int>(other), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
    held = description_holds_own_flock(static_cast<int>(other));
  }
  ::closedir(dir);
  return held;
}

std::expected<struct stat, PlatformError> file_status(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error("fstat");
  return st;
}

std::expected<struct stat, PlatformError> path_status_nofollow(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return os_error("lstat");
  return st;
}

std::expected<std::uint64_t, PlatformError> file_size(int fd) {
  auto st = file_status(fd);
  if (!st) return std::unexpected(st.error());
  if (st->st_size < 0) {
    return std::unexpected(PlatformError::of_kind(ErrorKind::InvalidInput, "fstat", "negative file size"));
  }
  return static_cast<std::uint64_t>(st->st_size);
}

std::expected<void, PlatformError> set_file_size(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return range_error("ftruncate");
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return os_error("ftruncate");
  }
  return {};
}

std::expected<void, PlatformError> reserve_file_size(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return range_error("posix_fallocate");
  auto current = file_size(fd);
  if (!current) return std::unexpected(current.error());
  if (*current >= size) return {};
  int rc;
  do {
    rc = ::posix_fallocate(fd, static_cast<off_t>(*current), static_cast<off_t>(size - *current));
  } while (rc == EINTR);
  if (rc == 0) return {};
  // A partial reservation may have moved the end; put it back.
  while (::ftruncate(fd, static_cast<off_t>(*current)) != 0 && errno == EINTR) {
  }
  return std::unexpected(PlatformError::from_errno("posix_fallocate", rc));
}

std::expected<void, PlatformError> set_permissions(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return os_error("fchmod");
  return {};
}

std::expected<void, PlatformError> rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename");
  return {};
}

std::expected<void, PlatformError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return os_error("unlink");
  return {};
}

}  // namespace roz::platform
