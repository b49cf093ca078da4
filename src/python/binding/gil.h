// The interpreter lock as the module sees it.
//
// `lock_depth` (per thread) counts the entry wrappers the thread is inside
// with the lock held; it is 0 while the thread has released the lock for
// engine work, and on threads that never entered the module. It is the only
// way the module learns whether the current thread holds the lock.
//
// References to Python objects that engine code drops without the lock go
// to one process-wide pending list (`release_ref`); a thread that enters
// the module, or takes the lock back after engine work, drains it. The
// list's mutex is never held while Python code runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>
#include <utility>

namespace roz::python {

int& lock_depth();

// Gives up one reference from any thread: at once when the thread holds the
// lock, else queued for the next drain.
void release_ref(PyObject* object);
// Performs the queued releases, in the order queued; lock held.
void drain_pending_releases();

// Runs `work` with the interpreter lock released. `work` must not touch a
// Python object. The lock is taken back (and the pending list drained) on
// every way out, a C++ exception included.
template <typename Work>
auto without_lock(Work&& work) -> std::invoke_result_t<Work&> {
  struct Released {
    int saved = std::exchange(lock_depth(), 0);
    PyThreadState* state = PyEval_SaveThread();
    ~Released() {
      lock_depth() = saved;
      PyEval_RestoreThread(state);
      drain_pending_releases();
    }
  } released;
  return work();
}

// Checked once per process, the first time a thread takes the lock from
// engine code: an InternalFailure when the interpreter is not initialised.
void check_interpreter_ready();

// Whether taking the lock also performs the queued releases first.
enum class Drain : bool { No, Yes };

// Runs `work` holding the lock, from any thread (engine threads included).
// With Drain::No nothing but `work` runs Python code on the way: a
// release can run a finalizer, whose code would take a pending signal
// (Ctrl-C) in its place and lose it.
template <Drain drain = Drain::Yes, typename Work>
auto with_lock(Work&& work) -> std::invoke_result_t<Work&> {
  if (lock_depth() > 0) {
    struct Nested {
      Nested() {
        ++lock_depth();
        if (drain == Drain::Yes) drain_pending_releases();
      }
      ~Nested() { --lock_depth(); }
    } nested;
    return work();
  }
  check_interpreter_ready();
  struct Taken {
    PyGILState_STATE state = PyGILState_Ensure();
    Taken() {
      ++lock_depth();
      if (drain == Drain::Yes) drain_pending_releases();
    }
    ~Taken() {
      --lock_depth();
      PyGILState_Release(state);
    }
  } taken;
  return work();
}

// The identity of the calling thread: assigned once per thread from a
// process-wide counter, never reused.
unsigned long long current_thread_id();

}  // namespace roz::python
