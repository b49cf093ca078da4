#include "llm/wait_interrupt.h"

namespace roz::llm {

namespace {

const InterruptCheck*& current_check() {
  thread_local const InterruptCheck* check = nullptr;
  return check;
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

}  // namespace roz::llm
