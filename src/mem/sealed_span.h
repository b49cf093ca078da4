// SealedSpan: one operation's hold on the database's key_lifecycle_lock,
// so that no key allocation or erasure interleaves with it, and the list of
// values (detached attachments, what erasure listeners returned) dropped
// only after the lock is released, so freeing an index never happens
// under it. Used by one thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/database.h"

namespace roz::mem {

class SealedSpan {
 public:
  explicit SealedSpan(core::Database& database) : database_(&database), lock_(database.key_lifecycle_lock()) {}
  ~SealedSpan() { end(); }
  SealedSpan(const SealedSpan&) = delete;
  SealedSpan& operator=(const SealedSpan&) = delete;

  core::Database& database() const { return *database_; }
  bool held() const { return lock_.owns_lock(); }
  void defer(std::shared_ptr<void> value) { deferred_.push_back(std::move(value)); }
  // What key-store erasures hand back goes through here too.
  core::KeyChangeContext& key_context() { return context_; }

  // Releases the lock, then drops the deferred values in insertion order.
  void end() {
    if (lock_.owns_lock()) lock_.unlock();
    std::vector<std::shared_ptr<void>> values = std::move(deferred_);
    deferred_.clear();
    std::vector<core::OpaqueValue> erased = std::move(context_.deferred);
    context_.deferred.clear();
    values.clear();
    erased.clear();
  }

 private:
  core::Database* database_;
  std::unique_lock<std::mutex> lock_;
  std::vector<std::shared_ptr<void>> deferred_;
  core::KeyChangeContext context_;
};

}  // namespace roz::mem
