// FaultInjectingFs: the real file system, except that one chosen mutating
// step fails or "crashes", for crash and error-path tests of the side-file
// protocols (audit log, rotation, key file, key stores, database creation).
//
// Every mutating call of core::FileSystem counts as one step (create, write,
// truncate, flush, permission change, directory flush, rename, remove,
// directory create and remove, and each whole-file replace or create of the
// storage base); reads are never counted or faulted. Counts start at 1.
//  - fail: that one step returns an I/O error without effect; later steps run
//    normally (a transient failure).
//  - crash: that step and every mutating step after it fail without effect,
//    so the files stay exactly as they were when the process "died"; reads
//    still work, so the code under test runs its error paths against the
//    frozen files. `disarm()` then lets a reopen see them.
// `trace()` names every step taken since the last arm, for failure messages.
// `deny(path)` makes every access to one path fail with EACCES, as a file
// the process may not read would (tests run as root, which permission bits
// do not stop).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/file_system.h"

namespace roz::test {

class FaultInjectingFs final : public core::FileSystem {
 public:
  enum class Effect { Fail, Crash };

  // Restarts the count; the step numbered `at` takes the effect.
  void arm(Effect effect, std::uint64_t at);
  // Counts from now on without faulting.
  void count_only();
  void disarm();
  std::uint64_t steps() const;
  bool crashed() const;
  std::vector<std::string> trace() const;
  void deny(std::string path);

  core::FsResult<core::EntryStatus> status(const std::string& path) override;
  core::FsResult<platform::UniqueFd> open_regular(const std::string& path, bool writable) override;
  core::FsResult<platform::UniqueFd> create_new(const std::string& path, mode_t mode) override;
  core::FsResult<void> write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) override;
  core::FsResult<void> truncate(int fd, std::uint64_t length) override;
  core::FsResult<void> flush(int fd) override;
  core::FsResult<void> set_permissions(int fd, mode_t mode) override;
  core::FsResult<void> sync_parent_dir(const std::string& path) override;
  core::FsResult<void> rename(const std::string& from, const std::string& to) override;
  core::FsResult<void> remove_file(const std::string& path) override;
  core::FsResult<void> make_directory(const std::string& path, mode_t mode) override;
  core::FsResult<void> remove_directory(const std::string& path) override;
  io::AtomicReplaceOutcome atomic_replace(const std::string& target, std::span<const std::uint8_t> content,
                                          io::FileMode mode) override;
  core::FsResult<void> create_new_durable(const std::string& path, std::span<const std::uint8_t> content,
                                          io::FileMode mode) override;

 private:
  // Counts one step; the error when it must not take effect.
  std::optional<io::IoError> admit(std::string what);
  bool denied(const std::string& path) const;

  mutable std::mutex mu_;
  std::optional<Effect> effect_;
  std::uint64_t at_ = 0;
  std::uint64_t steps_ = 0;
  bool counting_ = false;
  bool crashed_ = false;
  std::vector<std::string> trace_;
  std::vector<std::string> denied_;
};

}  // namespace roz::test
