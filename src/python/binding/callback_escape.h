// CallbackEscape: how Ctrl-C and SystemExit get out of engine work that
// calls back into Python.
//
// Engine calls run with the interpreter lock released, and the Python
// callbacks they make (embedders, rerankers, a model's `complete` and
// `count_tokens`, tools, verifiers, proposers) turn every exception into an
// engine error value. An exception outside `Exception` (KeyboardInterrupt,
// SystemExit) must not be swallowed that way: the callback keeps it in the
// innermost CallbackEscape of its thread, whatever the engine then makes of
// the failure. Every method entry holds one (entry.h) and raises what it
// kept in place of the method's outcome; an agent run or a direct model
// call holds its own, which it also polls while it works or waits, so it
// stops at once. The poll runs pending signal handlers too, so Ctrl-C
// pressed while no Python code runs raises as well; it runs no other
// Python code (the queued releases wait for the method's end), since code
// that ran first would take the signal in its place.
//
// A CallbackEscape lives on the stack of the thread that called into the
// module, is made and taken from with the lock held, and is polled without
// it. A callback the engine makes on a thread of its own has no escape to
// keep its exception in; there it ends as the failure's text.
#pragma once

#include <optional>
#include <string>

#include "python/binding/failure.h"

namespace roz::python {

class CallbackEscape {
 public:
  CallbackEscape();
  ~CallbackEscape();
  CallbackEscape(const CallbackEscape&) = delete;
  CallbackEscape& operator=(const CallbackEscape&) = delete;

  // Lock not held: whether an escape is kept, after running the pending
  // signal handlers (whatever they raise is kept).
  bool poll();
  // Lock held: the kept exception, once.
  std::optional<PyFailure> take();

  // Lock held: whether `failure` is no `Exception` and the thread has an
  // escape; such a failure is kept by the innermost one (the first one
  // kept wins).
  static bool keep(PyFailure& failure);

 private:
  CallbackEscape* outer_;
  std::optional<PyFailure> kept_;
};

// The text of a raised exception as a bridge reports it ("{qualified type
// name}: {str(exc)}"); lock held.
std::string exception_text(PyFailure& failure);

// The text a callback's failure reports to the engine, the failure being
// kept first by the thread's escape when it is no `Exception`. Lock held.
std::string callback_failure_text(PyFailure failure);

}  // namespace roz::python
