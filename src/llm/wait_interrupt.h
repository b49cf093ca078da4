// WaitInterrupt: how a thread that waits on a model's answer can be told
// to give up, for instance when the host's user pressed Ctrl-C, or when the
// run it serves reaches its wall-time cap.
//
// A `WaitInterruptScope` names, for the thread that made it and until it is
// destroyed, a check that answers whether the wait should end. The HTTP
// exchange asks it about once a second while it waits (and more often while
// data flows) and ends the exchange as a transport failure when it answers
// yes. Scopes nest; the innermost one is asked. A thread without a scope is
// never interrupted.
//
// A `WaitDeadlineScope` names a moment by which every exchange the thread
// makes must be over: one that would last longer is cut off there, also as
// a transport failure ("the request was cut off at the run's wall-time
// cap"), and one that starts later is not sent. Nested deadlines keep the
// earliest.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace roz::llm {

using InterruptCheck = std::function<bool()>;
using WaitClock = std::chrono::steady_clock;

inline constexpr std::string_view kWaitDeadlineText = "the request was cut off at the run's wall-time cap";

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

class WaitDeadlineScope {
 public:
  // No deadline installs nothing.
  explicit WaitDeadlineScope(std::optional<WaitClock::time_point> deadline);
  ~WaitDeadlineScope();
  WaitDeadlineScope(const WaitDeadlineScope&) = delete;
  WaitDeadlineScope& operator=(const WaitDeadlineScope&) = delete;

 private:
  std::optional<WaitClock::time_point> outer_;
};

// The calling thread's earliest deadline, if any.
std::optional<WaitClock::time_point> wait_deadline();

}  // namespace roz::llm
