#include "support/fault_injecting_fs.h"

#include <algorithm>
#include <cerrno>

namespace roz::test {

using core::FsResult;
using io::IoError;

void FaultInjectingFs::arm(Effect effect, std::uint64_t at) {
  std::lock_guard lock(mu_);
  effect_ = effect;
  at_ = at;
  steps_ = 0;
  counting_ = true;
  crashed_ = false;
  trace_.clear();
}

void FaultInjectingFs::count_only() {
  std::lock_guard lock(mu_);
  effect_.reset();
  steps_ = 0;
  counting_ = true;
  crashed_ = false;
  trace_.clear();
}

void FaultInjectingFs::disarm() {
  std::lock_guard lock(mu_);
  effect_.reset();
  counting_ = false;
  crashed_ = false;
}

std::uint64_t FaultInjectingFs::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

bool FaultInjectingFs::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

std::vector<std::string> FaultInjectingFs::trace() const {
  std::lock_guard lock(mu_);
  return trace_;
}

std::optional<IoError> FaultInjectingFs::admit(std::string what) {
  std::lock_guard lock(mu_);
  if (!counting_) return std::nullopt;
  if (crashed_) return IoError::custom(io::IoErrorKind::Other, "simulated crash");
  ++steps_;
  trace_.push_back(std::move(what));
  if (effect_ && steps_ == at_) {
    if (*effect_ == Effect::Crash) {
      crashed_ = true;
      return IoError::custom(io::IoErrorKind::Other, "simulated crash");
    }
    return IoError::custom(io::IoErrorKind::Other, "injected failure");
  }
  return std::nullopt;
}

void FaultInjectingFs::deny(std::string path) {
  std::lock_guard lock(mu_);
  denied_.push_back(std::move(path));
}

bool FaultInjectingFs::denied(const std::string& path) const {
  std::lock_guard lock(mu_);
  return std::find(denied_.begin(), denied_.end(), path) != denied_.end();
}

FsResult<core::EntryStatus> FaultInjectingFs::status(const std::string& path) {
  if (denied(path)) return std::unexpected(IoError::from_errno(EACCES));
  return FileSystem::status(path);
}

FsResult<platform::UniqueFd> FaultInjectingFs::open_regular(const std::string& path, bool writable) {
  if (denied(path)) return std::unexpected(IoError::from_errno(EACCES));
  return FileSystem::open_regular(path, writable);
}

FsResult<platform::UniqueFd> FaultInjectingFs::create_new(const std::string& path, mode_t mode) {
  if (denied(path)) return std::unexpected(IoError::from_errno(EACCES));
  if (auto e = admit("create " + path)) return std::unexpected(*e);
  return FileSystem::create_new(path, mode);
}

FsResult<void> FaultInjectingFs::write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto e = admit("write fd " + std::to_string(fd) + " at " + std::to_string(offset))) return std::unexpected(*e);
  return FileSystem::write_at(fd, offset, data);
}

FsResult<void> FaultInjectingFs::truncate(int fd, std::uint64_t length) {
  if (auto e = admit("truncate fd " + std::to_string(fd))) return std::unexpected(*e);
  return FileSystem::truncate(fd, length);
}

FsResult<void> FaultInjectingFs::flush(int fd) {
  if (auto e = admit("flush fd " + std::to_string(fd))) return std::unexpected(*e);
  return FileSystem::flush(fd);
}

FsResult<void> FaultInjectingFs::set_permissions(int fd, mode_t mode) {
  if (auto e = admit("chmod fd " + std::to_string(fd))) return std::unexpected(*e);
  return FileSystem::set_permissions(fd, mode);
}

FsResult<void> FaultInjectingFs::sync_parent_dir(const std::string& path) {
  if (auto e = admit("sync dir of " + path)) return std::unexpected(*e);
  return FileSystem::sync_parent_dir(path);
}

FsResult<void> FaultInjectingFs::rename(const std::string& from, const std::string& to) {
  if (auto e = admit("rename " + from + " -> " + to)) return std::unexpected(*e);
  return FileSystem::rename(from, to);
}

FsResult<void> FaultInjectingFs::remove_file(const std::string& path) {
  if (auto e = admit("remove " + path)) return std::unexpected(*e);
  return FileSystem::remove_file(path);
}

FsResult<void> FaultInjectingFs::make_directory(const std::string& path, mode_t mode) {
  if (auto e = admit("mkdir " + path)) return std::unexpected(*e);
  return FileSystem::make_directory(path, mode);
}

FsResult<void> FaultInjectingFs::remove_directory(const std::string& path) {
  if (auto e = admit("rmdir " + path)) return std::unexpected(*e);
  return FileSystem::remove_directory(path);
}

io::AtomicReplaceOutcome FaultInjectingFs::atomic_replace(const std::string& target,
                                                          std::span<const std::uint8_t> content, io::FileMode mode) {
  if (auto e = admit("replace " + target)) return {io::AtomicReplaceOutcome::Kind::NotReplaced, *e};
  return FileSystem::atomic_replace(target, content, mode);
}

FsResult<void> FaultInjectingFs::create_new_durable(const std::string& path, std::span<const std::uint8_t> content,
                                                    io::FileMode mode) {
  if (denied(path)) return std::unexpected(IoError::from_errno(EACCES));
  if (auto e = admit("create durable " + path)) return std::unexpected(*e);
  return FileSystem::create_new_durable(path, content, mode);
}

}  // namespace roz::test
