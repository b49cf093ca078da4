#include "core/created_files.h"

namespace roz::core {

CreatedFiles::~CreatedFiles() {
  if (!armed_) return;
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    if (fs_.remove_file(*it)) (void)fs_.sync_parent_dir(*it);
  }
}

void CreatedFiles::add(const std::string& path) {
  try {
    paths_.push_back(path);
  } catch (...) {
    if (fs_.remove_file(path)) (void)fs_.sync_parent_dir(path);
    throw;
  }
}

}  // namespace roz::core
