// StatementInterrupt: Ctrl-C for the work started at the prompt. While a
// guard lives, SIGINT no longer acts as it did before (ending the process,
// or a host's own handler): it trips a cancel token of the guard's own,
// which every transaction that this thread begins on the database carries,
// so the running statement ends with the engine's cancellation error and
// control comes back to the prompt. The token stays tripped until the
// guard goes, so the rest of a `.read` script is refused too. The previous
// handler is back when the guard goes. One guard at a time.
#pragma once

#include <csignal>

#include "buffer/cancel_token.h"
#include "core/cancel_scope.h"
#include "core/database.h"

namespace roz::cli {

class StatementInterrupt {
 public:
  explicit StatementInterrupt(const core::Database& database);
  ~StatementInterrupt();
  StatementInterrupt(const StatementInterrupt&) = delete;
  StatementInterrupt& operator=(const StatementInterrupt&) = delete;

  bool interrupted() const { return token_->is_set(); }

 private:
  buffer::SharedCancelToken token_;
  core::CancelScope scope_;
  struct sigaction previous_ {};
};

}  // namespace roz::cli
