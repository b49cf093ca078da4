#include "sql/stmt/record_traits.h"

#include <cstddef>
#include <vector>

namespace roz::sql::detail {

namespace {

struct PendingNode {
  void* node;
  NodeDeleter deleter;
};

// The nodes queued while one outermost free runs; it lives on that call's
// stack, so nothing per thread needs destroying (frees may still happen while
// a thread's or the process's other objects are torn down).
class ReleaseQueue {
 public:
  void push(PendingNode n) {
    if (size_ < kInline) {
      inline_[size_++] = n;
    } else {
      spill_.push_back(n);
    }
  }
  bool pop(PendingNode& n) {
    if (!spill_.empty()) {
      n = spill_.back();
      spill_.pop_back();
      return true;
    }
    if (size_ == 0) return false;
    n = inline_[--size_];
    return true;
  }

 private:
  static constexpr std::size_t kInline = 32;
  PendingNode inline_[kInline];
  std::size_t size_ = 0;
  std::vector<PendingNode> spill_;
};

thread_local ReleaseQueue* active_queue = nullptr;

}  // namespace

void release_node(void* node, NodeDeleter deleter) noexcept {
  if (active_queue != nullptr) {
    active_queue->push({node, deleter});
    return;
  }
  ReleaseQueue queue;
  active_queue = &queue;
  deleter(node);
  PendingNode next;
  while (queue.pop(next)) next.deleter(next.node);
  active_queue = nullptr;
}

}  // namespace roz::sql::detail
