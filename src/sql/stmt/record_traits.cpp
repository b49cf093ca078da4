#include "sql/stmt/record_traits.h"

#include <utility>
#include <vector>

namespace roz::sql::detail {

namespace {

struct PendingNode {
  void* node;
  NodeDeleter deleter;
};

struct ReleaseQueue {
  bool draining = false;
  std::vector<PendingNode> pending;
};

thread_local ReleaseQueue queue;

// A queue that grew for one huge tree gives its memory back afterwards.
constexpr std::size_t kRetainedCapacity = 1024;

}  // namespace

void release_node(void* node, NodeDeleter deleter) noexcept {
  ReleaseQueue& q = queue;
  if (q.draining) {
    q.pending.push_back({node, deleter});
    return;
  }
  q.draining = true;
  deleter(node);
  while (!q.pending.empty()) {
    const PendingNode next = q.pending.back();
    q.pending.pop_back();
    next.deleter(next.node);
  }
  if (q.pending.capacity() > kRetainedCapacity) std::vector<PendingNode>().swap(q.pending);
  q.draining = false;
}

}  // namespace roz::sql::detail
