#include "io/durable_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace roz::io {
namespace {

constexpr int kMaxTempAttempts = 1024;
constexpr std::size_t kCopyChunk = 8192;

std::atomic<std::uint64_t> temp_counter{0};

mode_t bits_for(FileMode mode) { return mode == FileMode::KeyMaterial ? 0600 : 0666; }

std::unexpected<IoError> fail(const platform::PlatformError& e) { return std::unexpected(IoError::from_platform(e)); }

IoError not_regular(const std::string& path) {
  return IoError::custom(IoErrorKind::InvalidInput, path + " is not a regular file");
}

// The directory that holds `path`.
std::string parent_dir(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return ".";
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) return "/";
  return parent;
}

platform::OpenOptions writing(bool create, bool exclusive, FileMode mode) {
  platform::OpenOptions o;
  o.write = true;
  o.create = create;
  o.exclusive = exclusive;
  o.follow_symlinks = true;
  o.regular_only = false;
  o.mode = bits_for(mode);
  return o;
}

// Runs `body` on the opened file, then flushes and closes it.
template <typename Body>
fs::Result with_file(const std::string& path, const platform::OpenOptions& options, Body&& body) {
  auto fd = platform::open_file(path, options);
  if (!fd) return fail(fd.error());
  if (auto ok = body(fd->get()); !ok) return fail(ok.error());
  if (auto flushed = platform::full_flush(fd->get()); !flushed) return fail(flushed.error());
  if (auto closed = platform::close_fd(std::move(*fd)); !closed) return fail(closed.error());
  return {};
}

// Removes a temporary file after `first` went wrong; the error to report.
IoError discard(const std::string& temp, IoError first) {
  auto removed = platform::remove_file(temp);
  if (removed || removed.error().is_os(ENOENT)) return first;
  const IoError second = IoError::from_platform(removed.error());
  return IoError::custom(first.kind(), "atomic replacement failed (" + first.message() +
                                           "); temporary-file cleanup also failed (" + second.message() + ")");
}

AtomicReplaceOutcome not_replaced(IoError e) {
  return {AtomicReplaceOutcome::Kind::NotReplaced, std::move(e)};
}

}  // namespace

std::string atomic_temp_path(const std::string& target, std::uint64_t counter) {
  return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter);
}

std::uint64_t next_atomic_temp_counter() { return temp_counter.load(); }

AtomicReplaceOutcome atomic_replace(const std::string& target, std::span<const std::uint8_t> content,
                                    FileMode mode) {
  // 1. Reserve a temporary name nobody has.
  std::string temp;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < kMaxTempAttempts && !fd.valid(); ++attempt) {
    temp = atomic_temp_path(target, temp_counter.fetch_add(1));
    auto opened = platform::open_file(temp, writing(true, true, mode));
    if (opened) {
      fd = std::move(*opened);
    } else if (!opened.error().is_os(EEXIST)) {
      return not_replaced(IoError::from_platform(opened.error()));
    }
  }
  if (!fd.valid()) {
    return not_replaced(IoError::custom(IoErrorKind::AlreadyExists, "could not reserve a unique atomic-write temporary path"));
  }

  // 2. The target must be a regular file, if it exists at all.
  std::optional<mode_t> target_bits;
  if (auto st = platform::path_status_nofollow(target); st) {
    if (!S_ISREG(st->st_mode)) {
      fd.reset();
      return not_replaced(discard(temp, not_regular(target)));
    }
    target_bits = st->st_mode & 07777;
  } else if (!st.error().is_os(ENOENT)) {
    fd.reset();
    return not_replaced(discard(temp, IoError::from_platform(st.error())));
  }
  // Key material is readable by its owner only, whatever the file it
  // replaces allowed.
  if (mode == FileMode::KeyMaterial) target_bits = 0600;

  // 3. Content, permission bits, flush, close.
  auto step = [&]() -> std::expected<void, platform::PlatformError> {
    if (auto w = platform::write_all(fd.get(), content); !w) return w;
    if (target_bits) {
      if (auto c = platform::set_permissions(fd.get(), *target_bits); !c) return c;
    }
    if (auto f = platform::full_flush(fd.get()); !f) return f;
    return platform::close_fd(std::move(fd));
  }();
  if (!step) {
    fd.reset();
    return not_replaced(discard(temp, IoError::from_platform(step.error())));
  }

  // 4. Rename over the target.
  if (auto renamed = platform::rename_path(temp, target); !renamed) {
    return not_replaced(discard(temp, IoError::from_platform(renamed.error())));
  }

  // 5. Make the new directory entry durable.
  if (auto synced = fs::sync_parent_dir(target); !synced) {
    return {AtomicReplaceOutcome::Kind::ReplacedNotDurable, synced.error()};
  }
  return {AtomicReplaceOutcome::Kind::Replaced, std::nullopt};
}

namespace fs {

std::expected<platform::UniqueFd, IoError> open_regular(const std::string& path, bool writable) {
  platform::OpenOptions o;
  o.write = writable;
  auto fd = platform::open_file(path, o);
  if (!fd) return fail(fd.error());
  return std::move(*fd);
}

Result sync_parent_dir(const std::string& path) {
  if (auto synced = platform::sync_directory(parent_dir(path)); !synced) return fail(synced.error());
  return {};
}

std::expected<bool, IoError> try_exists(const std::string& path) {
  auto st = platform::path_status_nofollow(path);
  if (st) return true;
  if (st.error().is_os(ENOENT)) return false;
  return fail(st.error());
}

Result write_file_durable(const std::string& path, std::span<const std::uint8_t> content, FileMode mode) {
  platform::OpenOptions o = writing(true, false, mode);
  o.truncate = true;
  if (auto written = with_file(path, o, [&](int fd) { return platform::write_all(fd, content); }); !written) {
    return written;
  }
  return sync_parent_dir(path);
}

Result create_new_durable(const std::string& path, std::span<const std::uint8_t> content, FileMode mode) {
  // Exclusive creation: an existing file is never touched, and only a file
  // this call created is ever removed.
  auto fd = platform::open_file(path, writing(true, true, mode));
  if (!fd) return fail(fd.error());
  auto step = [&]() -> std::expected<void, platform::PlatformError> {
    if (auto w = platform::write_all(fd->get(), content); !w) return w;
    if (auto f = platform::full_flush(fd->get()); !f) return f;
    return platform::close_fd(std::move(*fd));
  }();
  if (!step) {
    fd->reset();
    (void)platform::remove_file(path);
    return fail(step.error());
  }
  if (auto synced = sync_parent_dir(path); !synced) {
    (void)platform::remove_file(path);
    (void)sync_parent_dir(path);
    return synced;
  }
  return {};
}

Result append_durable(const std::string& path, std::span<const std::uint8_t> bytes) {
  platform::OpenOptions o = writing(false, false, FileMode::Default);
  o.append = true;
  return with_file(path, o, [&](int fd) { return platform::write_all(fd, bytes); });
}

Result write_block_durable(const std::string& path, std::uint64_t offset, std::span<const std::uint8_t, 512> block) {
  return with_file(path, writing(false, false, FileMode::Default),
                   [&](int fd) { return platform::write_all_at(fd, offset, block); });
}

Result set_len_durable(const std::string& path, std::uint64_t length) {
  return with_file(path, writing(false, false, FileMode::Default),
                   [&](int fd) { return platform::set_file_size(fd, length); });
}

Result copy_file_durable(const std::string& source, const std::string& destination) {
  auto src = open_regular(source, false);
  if (!src) return std::unexpected(src.error());
  auto st = platform::file_status(src->get());
  if (!st) return fail(st.error());
  auto dst = platform::open_file(destination, writing(true, true, FileMode::KeyMaterial));
  if (!dst) return fail(dst.error());
  auto step = [&]() -> std::expected<void, platform::PlatformError> {
    std::vector<std::uint8_t> buf(kCopyChunk);
    while (true) {
      auto n = platform::read_some(src->get(), buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto w = platform::write_all(dst->get(), std::span(buf).first(*n)); !w) return w;
    }
    if (auto c = platform::set_permissions(dst->get(), st->st_mode & 07777); !c) return c;
    if (auto f = platform::full_flush(dst->get()); !f) return f;
    return platform::close_fd(std::move(*dst));
  }();
  if (!step) {
    dst->reset();
    (void)platform::remove_file(destination);
    return fail(step.error());
  }
  return {};
}

std::expected<void, StorageError> lock_exclusive(int fd, std::chrono::duration<double> patience) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Short first, as a holder that is going (a killed process tearing its
  // mappings down) lets go within tens of milliseconds.
  std::chrono::microseconds pause{500};
  constexpr std::chrono::microseconds kLongestPause{20000};
  while (true) {
    auto locked = platform::try_lock_exclusive(fd);
    if (!locked) return std::unexpected(StorageError::io(IoError::from_platform(locked.error())));
    if (*locked) return {};
    const auto waited = Clock::now() - start;
    if (waited >= patience) {
      return std::unexpected(StorageError::DatabaseLocked{platform::flock_held_by_this_process(fd)});
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(patience - waited);
    std::this_thread::sleep_for(std::min(pause, left + std::chrono::microseconds{1}));
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace fs
}  // namespace roz::io
