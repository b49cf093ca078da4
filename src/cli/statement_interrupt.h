// StatementInterrupt: Ctrl-C for the shell's work. While a guard lives,
// SIGINT no longer acts as it did before (ending the process, or a host's
// own handler): it trips a cancel token of the guard's own, which every
// transaction that this thread begins on the guard's database carries, so
// the running statement ends with the engine's cancellation error. The
// token stays tripped until the guard goes.
//
// At the prompt a guard covers one input (or the start-up files): control
// comes back to the prompt and the rest of that input (a `.read` script)
// is refused too. Every run has one guard from before its database opens
// to its end: a Ctrl-C during the open stops the run, a one-shot or piped
// run stops at the step the Ctrl-C reaches, and its exit code is then 130,
// as for any program a Ctrl-C ends; at the prompt the guards of the inputs
// take Ctrl-C over, and one that falls between them is dropped. That guard
// leaves SIGINT ignored when the process ignores it (a job that a script
// started in the background), and lets the system calls that the signal
// interrupts go on, so that reading and writing finish their step.
//
// Guards nest: the previous handler and token are back when one goes.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>

#include "buffer/cancel_token.h"
#include "core/cancel_scope.h"
#include "core/database.h"

namespace roz::cli {

class StatementInterrupt {
 public:
  // At the prompt, for the work on `database`.
  explicit StatementInterrupt(const core::Database& database);
  // For a whole run; the work carries the token once `attach` names the
  // database.
  struct ForRun {};
  explicit StatementInterrupt(ForRun);
  ~StatementInterrupt();
  StatementInterrupt(const StatementInterrupt&) = delete;
  StatementInterrupt& operator=(const StatementInterrupt&) = delete;

  void attach(const core::Database& database);

  bool interrupted() const { return token_->is_set(); }

  // After a step of a run (a statement, a dot command, a line read): true
  // when Ctrl-C came and the run stops here. A step that failed has said
  // why (the cancellation); after one that did not, "Error: interrupted"
  // goes to standard error.
  bool stops_run(bool step_ok);
  // Whether Ctrl-C stopped the run.
  bool stopped_run() const { return stopped_; }

 private:
  void install(int flags);

  buffer::SharedCancelToken token_;
  std::optional<core::CancelScope> scope_;
  struct sigaction previous_ {};
  buffer::CancelToken* outer_token_ = nullptr;
  bool installed_ = false;
  bool stopped_ = false;
};

// The exit code of a run that Ctrl-C stopped.
inline constexpr std::uint32_t kInterruptedExitCode = 130;

}  // namespace roz::cli
