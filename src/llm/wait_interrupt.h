// WaitInterrupt: how a thread that waits on a model's answer can be told
// to give up, for instance when the host's user pressed Ctrl-C.
//
// A `WaitInterruptScope` names, for the thread that made it and until it is
// destroyed, a check that answers whether the wait should end. The HTTP
// exchange asks it about once a second while it waits (and more often while
// data flows) and ends the exchange as a transport failure when it answers
// yes. Scopes nest; the innermost one is asked. A thread without a scope is
// never interrupted.
#pragma once

#include <functional>

namespace roz::llm {

using InterruptCheck = std::function<bool()>;

class WaitInterruptScope {
 public:
  // An empty check installs nothing.
  explicit WaitInterruptScope(const InterruptCheck& check);
  ~WaitInterruptScope();
  WaitInterruptScope(const WaitInterruptScope&) = delete;
  WaitInterruptScope& operator=(const WaitInterruptScope&) = delete;

 private:
  const InterruptCheck* outer_;
  bool installed_ = false;
};

// Whether the calling thread's innermost check asks to stop now.
bool wait_interrupted();

}  // namespace roz::llm
