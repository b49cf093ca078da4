#include "core/created_files.h"

namespace roz::core {

CreatedFiles::~CreatedFiles() {
  if (!armed_) return;
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    if (fs_.remove_file(*it)) (void)fs_.sync_parent_dir(*it);
  }
}

}  // namespace roz::core
