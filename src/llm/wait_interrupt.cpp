#include "llm/wait_interrupt.h"

namespace roz::llm {

namespace {

const InterruptCheck*& current_check() {
  thread_local const InterruptCheck* check = nullptr;
  return check;
}

std::optional<WaitClock::time_point>& current_deadline() {
  thread_local std::optional<WaitClock::time_point> deadline;
  return deadline;
}

}  // namespace

WaitInterruptScope::WaitInterruptScope(const InterruptCheck& check) : outer_(current_check()) {
  if (!check) return;
  current_check() = &check;
  installed_ = true;
}

WaitInterruptScope::~WaitInterruptScope() {
  if (installed_) current_check() = outer_;
}

bool wait_interrupted() {
  const InterruptCheck* check = current_check();
  return check != nullptr && (*check)();
}

WaitDeadlineScope::WaitDeadlineScope(std::optional<WaitClock::time_point> deadline) : outer_(current_deadline()) {
  if (deadline && (!outer_ || *deadline < *outer_)) current_deadline() = deadline;
}

WaitDeadlineScope::~WaitDeadlineScope() { current_deadline() = outer_; }

std::optional<WaitClock::time_point> wait_deadline() { return current_deadline(); }

}  // namespace roz::llm
