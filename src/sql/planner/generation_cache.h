// A value a cached plan reads once per commit generation (the arm rows of a
// set operation, the joined tables of a join) and shares by reference count.
//
// The lock is held exclusively while the value is read, so concurrent runs
// read it once and then share it; a run that holds the value keeps it after
// a newer generation replaced it. A failed read leaves the cache as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "sql/types/sql_error.h"

namespace roz::sql {

template <class T>
class GenerationCache {
 public:
  // The value of `generation`, read through `read` when the cache holds
  // none.
  template <class Read>
  std::expected<std::shared_ptr<const T>, SqlError> get(std::uint64_t generation, Read&& read) {
    std::lock_guard guard(lock_);
    if (value_ && generation_ == generation) return value_;
    auto fresh = read();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    value_ = std::make_shared<const T>(std::move(*fresh));
    generation_ = generation;
    return value_;
  }

  // As `get`, but only from the second request of a generation on: the
  // first gets none, so that a statement run once per generation (its text
  // naming values that change every run) never pays for a copy it does not
  // reuse.
  template <class Read>
  std::expected<std::shared_ptr<const T>, SqlError> get_when_reused(std::uint64_t generation, Read&& read) {
    {
      std::lock_guard guard(lock_);
      if (value_ && generation_ == generation) return value_;
      if (!requested_ || requested_generation_ != generation) {
        requested_ = true;
        requested_generation_ = generation;
        return std::shared_ptr<const T>();
      }
    }
    return get(generation, std::forward<Read>(read));
  }

 private:
  std::mutex lock_;
  std::shared_ptr<const T> value_;
  std::uint64_t generation_ = 0;
  bool requested_ = false;
  std::uint64_t requested_generation_ = 0;
};

}  // namespace roz::sql
