// RunInterrupt: how Ctrl-C and SystemExit get out of an agent run.
//
// A run goes on with the interpreter lock released, and the Python
// callbacks it makes (the model's `complete` and `count_tokens`, tools,
// verifiers, the proposer) turn every exception into an engine error
// value. An exception outside `Exception` (KeyboardInterrupt, SystemExit)
// must not be swallowed that way: the callback keeps it in the innermost
// RunInterrupt of its thread, and the run, which polls the RunInterrupt
// between its steps, inside its long steps and while a model call waits,
// stops. The poll also runs pending signal handlers, so Ctrl-C pressed
// while no Python code runs raises too. Once the run has returned, the
// caller raises the kept exception instead of the run's outcome.
//
// A RunInterrupt lives on the stack of the thread that runs the agent, is
// made and taken from with the lock held, and is polled without it.
#pragma once

#include <optional>

#include "python/binding/failure.h"

namespace roz::python {

class RunInterrupt {
 public:
  RunInterrupt();
  ~RunInterrupt();
  RunInterrupt(const RunInterrupt&) = delete;
  RunInterrupt& operator=(const RunInterrupt&) = delete;

  // Lock not held: whether the run must stop, after running the pending
  // signal handlers (whatever they raise is kept).
  bool poll();
  // Lock held: the kept exception, once.
  std::optional<PyFailure> take();

  // Lock held: whether `failure` is no `Exception` and the thread runs an
  // agent; such a failure is kept by the innermost run (the first one
  // kept wins).
  static bool keep(PyFailure& failure);

 private:
  RunInterrupt* outer_;
  std::optional<PyFailure> kept_;
};

// The text a callback's failure reports to the engine ("{class}: {str}"),
// the failure being kept first by the thread's run when it is no
// `Exception`. Lock held.
std::string callback_failure_text(PyFailure failure);

}  // namespace roz::python
