#include "core/created_files.h"

#include <new>

namespace roz::core {

CreatedFiles::~CreatedFiles() {
  if (!armed_) return;
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    // Naming a failure, or the directory, may need memory there is none
    // of: the removal is what counts, and it allocates nothing.
    try {
      if (fs_.remove_file(*it)) (void)fs_.sync_parent_dir(*it);
    } catch (const std::bad_alloc&) {
    }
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
