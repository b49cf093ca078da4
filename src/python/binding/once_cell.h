// OnceCell: one process-wide Python object, created once and kept.
//
// A filled cell is read with one atomic load. An empty one is filled by the
// thread that finds it so, with the lock held, and never by waiting for
// another thread: creating the object may run Python code that releases
// the lock (an import does), so threads that find the cell empty at the
// same time each create one, the first stored wins and the others drop
// theirs (an import gives them all the same module anyway). Nothing ever
// waits on a cell, so nothing can wait on itself: a creation that needs
// its own cell again on the same thread (an import that comes back into
// the module, such as a script named json.py converting a dict) fails with
// RuntimeError instead. A failed creation leaves the cell empty, and a
// later call tries again. The stored object is never released.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/per_thread.h"
#include "python/binding/failure.h"
#include "python/binding/gil.h"

namespace roz::python {

class OnceCell {
 public:
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

  // The stored object (borrowed), creating it with `create` (which returns
  // PyResult<PyRef> and runs with the lock held) when the cell is empty;
  // `what` names the object in the re-entry error ("module 'json'").
  template <typename Create>
  PyResult<PyObject*> get(std::string_view what, Create&& create) {
    if (PyObject* v = peek()) return v;
    std::vector<const OnceCell*>& making = cells_in_creation();
    if (std::ranges::find(making, this) != making.end()) {
      return fail(PyFailure::runtime_error(std::string(what) +
                                           " was needed again while this thread was still creating it (a circular "
                                           "import, such as a local file named like a standard module?)"));
    }
    making.push_back(this);
    PyResult<PyRef> made = create();
    std::erase(making, this);
    if (!made) return fail(std::move(made.error()));
    PyObject* expected = nullptr;
    if (value_.compare_exchange_strong(expected, made->get(), std::memory_order_acq_rel)) {
      return made->release();
    }
    return expected;
  }

 private:
  // The cells this thread is creating, innermost last.
  static std::vector<const OnceCell*>& cells_in_creation() {
    thread_local constinit platform::PerThread<std::vector<const OnceCell*>> cells;
    return cells.get();
  }

  std::atomic<PyObject*> value_{nullptr};
};

}  // namespace roz::python
