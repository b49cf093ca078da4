#include "core/file_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace roz::core {
namespace {

std::unexpected<IoError> fail(const platform::PlatformError& e) { return std::unexpected(IoError::from_platform(e)); }

template <typename T>
FsResult<T> lift(std::expected<T, platform::PlatformError> r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

std::unexpected<IoError> last_os() { return std::unexpected(IoError::last_os_error()); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

FileSystem& FileSystem::posix() {
  static FileSystem instance;
  return instance;
}

FsResult<EntryStatus> FileSystem::status(const std::string& path) {
  auto st = platform::path_status_nofollow(path);
  if (!st) {
    if (st.error().is_os(ENOENT)) return EntryStatus{};
    return fail(st.error());
  }
  EntryStatus out;
  out.type = S_ISREG(st->st_mode) ? EntryType::Regular : S_ISDIR(st->st_mode) ? EntryType::Directory : EntryType::Other;
  out.mode = st->st_mode & 07777;
  out.size = st->st_size < 0 ? 0 : static_cast<std::uint64_t>(st->st_size);
  return out;
}

FsResult<platform::UniqueFd> FileSystem::open_regular(const std::string& path, bool writable) {
  return io::fs::open_regular(path, writable);
}

FsResult<platform::UniqueFd> FileSystem::open_database_file(const std::string& path) {
  platform::OpenOptions o;
  o.write = true;
  o.follow_symlinks = true;
  return lift(platform::open_file(path, o));
}

FsResult<void> FileSystem::read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  return lift(platform::read_exact_at(fd, offset, out));
}

FsResult<std::size_t> FileSystem::read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(io_failure(IoErrorKind::InvalidInput, "file offset out of range"));
  }
  const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
  while (true) {
    const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_os();
  }
}

FsResult<std::uint64_t> FileSystem::size(int fd) { return lift(platform::file_size(fd)); }

FsResult<mode_t> FileSystem::permissions(int fd) {
  auto st = platform::file_status(fd);
  if (!st) return fail(st.error());
  return static_cast<mode_t>(st->st_mode & 07777);
}

FsResult<std::vector<std::string>> FileSystem::list_directory(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return last_os();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return last_os();
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

FsResult<platform::UniqueFd> FileSystem::create_new(const std::string& path, mode_t mode) {
  platform::OpenOptions o;
  o.write = true;
  o.create = true;
  o.exclusive = true;
  o.mode = mode;
  return lift(platform::open_file(path, o));
}

FsResult<void> FileSystem::write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
  return lift(platform::write_all_at(fd, offset, data));
}

FsResult<void> FileSystem::truncate(int fd, std::uint64_t length) { return lift(platform::set_file_size(fd, length)); }

FsResult<void> FileSystem::flush(int fd) { return lift(platform::full_flush(fd)); }

FsResult<void> FileSystem::set_permissions(int fd, mode_t mode) { return lift(platform::set_permissions(fd, mode)); }

FsResult<void> FileSystem::sync_parent_dir(const std::string& path) { return io::fs::sync_parent_dir(path); }

FsResult<void> FileSystem::rename(const std::string& from, const std::string& to) {
  return lift(platform::rename_path(from, to));
}

FsResult<void> FileSystem::remove_file(const std::string& path) { return lift(platform::remove_file(path)); }

FsResult<void> FileSystem::make_directory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return last_os();
  return {};
}

FsResult<void> FileSystem::remove_directory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return last_os();
  return {};
}

io::AtomicReplaceOutcome FileSystem::atomic_replace(const std::string& target, std::span<const std::uint8_t> content,
                                                    io::FileMode mode) {
  return io::atomic_replace(target, content, mode);
}

FsResult<void> FileSystem::create_new_durable(const std::string& path, std::span<const std::uint8_t> content,
                                              io::FileMode mode) {
  return io::fs::create_new_durable(path, content, mode);
}

}  // namespace roz::core
