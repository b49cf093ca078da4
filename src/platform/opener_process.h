// OpenerProcess: the process that opened a database, kept by the objects a
// fork copies into a child along with the rest of its parent's memory.
//
// A forked child holds a copy of its parent's handles and descriptors, not
// what they stand for: the file lock is its parent's, and the caches and
// the free-page and sequence state are a snapshot that goes stale as the
// parent writes on. Whatever such a copy wrote would land beside its
// parent's writes, unseen by the parent and then overwritten, or over
// them. So an object that keeps an OpenerProcess refuses every use in any
// other process, and lets go there without unlocking, flushing, writing or
// removing anything of its parent's.
#pragma once

#include <sys/types.h>

#include <string>

namespace roz::platform {

class OpenerProcess {
 public:
  OpenerProcess();

  // True in the process that made this object.
  bool current() const;
  // What a use in another process is told.
  std::string refusal() const;

 private:
  pid_t pid_;
};

}  // namespace roz::platform
