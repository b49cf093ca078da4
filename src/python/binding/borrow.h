// BorrowFlag: how a call holds a Python object of the module.
//
// Engine calls release the interpreter lock, so a second Python thread can
// reach an object while a call on it runs. Each call holds its object
// shared (a count) for its length; the few operations that take an object
// apart (closing a Database) hold it exclusively. The two refusals are
// RuntimeError "Already mutably borrowed" (a shared hold while an
// exclusive one is held) and "Already borrowed" (an exclusive hold while
// any hold exists). Updated by compare-and-swap; no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/binding/failure.h"

namespace roz::python {

class BorrowFlag {
 public:
  class Shared {
   public:
    explicit Shared(BorrowFlag* flag) : flag_(flag) {}
    Shared(Shared&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Shared(const Shared&) = delete;
    ~Shared() {
      if (flag_ != nullptr) flag_->state_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    BorrowFlag* flag_;
  };

  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag* flag) : flag_(flag) {}
    Exclusive(Exclusive&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    ~Exclusive() {
      if (flag_ != nullptr) flag_->state_.store(0, std::memory_order_release);
    }

   private:
    BorrowFlag* flag_;
  };

  PyResult<Shared> shared() {
    std::int64_t current = state_.load(std::memory_order_acquire);
    do {
      if (current == kExclusive) return fail(PyFailure::runtime_error("Already mutably borrowed"));
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    return Shared(this);
  }

  PyResult<Exclusive> exclusive() {
    std::int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel)) {
      return fail(PyFailure::runtime_error("Already borrowed"));
    }
    return Exclusive(this);
  }

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::atomic<std::int64_t> state_{0};
};

}  // namespace roz::python
