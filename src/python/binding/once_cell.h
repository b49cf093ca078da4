// OnceCell: one process-wide Python object, created at most once.
//
// A filled cell is read with one atomic load. Filling it must not deadlock
// against the interpreter lock: a thread waiting for the cell's once-flag
// never holds the lock. So a thread that finds the cell empty releases the
// lock, takes the flag (others wait on it without the lock), takes the lock
// back inside, creates the object and stores it; the waiters take the lock
// back afterwards and read what was stored. A failed creation leaves the
// cell empty, and a later call tries again. The stored object is never
// released.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "python/binding/failure.h"
#include "python/binding/gil.h"

namespace roz::python {

class OnceCell {
 public:
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

  // The stored object (borrowed), creating it with `create` (which returns
  // PyResult<PyRef> and runs with the lock held) when the cell is empty.
  template <typename Create>
  PyResult<PyObject*> get(Create&& create) {
    if (PyObject* v = peek()) return v;
    const int saved = std::exchange(lock_depth(), 0);
    PyThreadState* state = PyEval_SaveThread();
    bool relocked = false;
    std::optional<PyFailure> failure;
    try {
      std::call_once(flag_, [&] {
        PyEval_RestoreThread(state);
        lock_depth() = saved;
        relocked = true;
        drain_pending_releases();
        PyResult<PyRef> made = create();
        if (!made) {
          failure.emplace(std::move(made.error()));
          throw Retry{};  // leaves the flag unset
        }
        value_.store(made->release(), std::memory_order_release);
      });
    } catch (const Retry&) {
    }
    if (!relocked) {
      PyEval_RestoreThread(state);
      lock_depth() = saved;
      drain_pending_releases();
    }
    if (failure) return fail(std::move(*failure));
    return peek();
  }

 private:
  struct Retry {};
  std::once_flag flag_;
  std::atomic<PyObject*> value_{nullptr};
};

}  // namespace roz::python
