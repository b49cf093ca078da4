// CancelToken: a flag that another thread sets to ask a long operation to
// stop. Transactions hold it by shared reference and poll it at fixed
// points; a set flag ends the operation with `Interrupted`. Setting it is
// sticky until `reset`.
#pragma once

#include <atomic>
#include <memory>

namespace roz::buffer {

class CancelToken {
 public:
  void cancel() { flag_.store(true, std::memory_order_relaxed); }
  void reset() { flag_.store(false, std::memory_order_relaxed); }
  bool is_set() const { return flag_.load(std::memory_order_relaxed); }
  // The flag itself, for pollers that take a bare atomic flag.
  const std::atomic<bool>& flag() const { return flag_; }

 private:
  std::atomic<bool> flag_{false};
};

using SharedCancelToken = std::shared_ptr<CancelToken>;

inline bool is_cancelled(const CancelToken* token) { return token != nullptr && token->is_set(); }
inline bool is_cancelled(const SharedCancelToken& token) { return is_cancelled(token.get()); }

}  // namespace roz::buffer
