// CreatedFiles: the files a multi-file operation (creating a database) has
// made so far, removed again, last first, when the operation fails.
//
// Armed until `disarm()`; releasing an armed list removes each file and
// flushes the directory that held it, ignoring errors (the operation has
// already failed with its own error). Only paths the operation itself
// created may be added, so nothing that existed before is ever removed.
#pragma once

#include <string>
#include <vector>

#include "core/file_system.h"

namespace roz::core {

class CreatedFiles {
 public:
  explicit CreatedFiles(FileSystem& fs) : fs_(fs) {}
  ~CreatedFiles();
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;

  // A path that cannot be recorded (memory ran out) is removed at once,
  // so that the failure leaving through here leaves nothing behind.
  void add(const std::string& path);
  void disarm() { armed_ = false; }

 private:
  FileSystem& fs_;
  std::vector<std::string> paths_;
  bool armed_ = true;
};

}  // namespace roz::core
