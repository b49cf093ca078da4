#include "python/agent/run_interrupt.h"

#include <utility>

#include "python/binding/gil.h"
#include "python/memory/embedder_bridge.h"

namespace roz::python {

namespace {

RunInterrupt*& innermost() {
  thread_local RunInterrupt* current = nullptr;
  return current;
}

}  // namespace

RunInterrupt::RunInterrupt() : outer_(innermost()) { innermost() = this; }

RunInterrupt::~RunInterrupt() { innermost() = outer_; }

bool RunInterrupt::poll() {
  if (kept_) return true;
  return with_lock([&] {
    if (PyErr_CheckSignals() < 0) {
      PyFailure raised = PyFailure::fetch();
      if (!kept_) kept_.emplace(std::move(raised));
    }
    return kept_.has_value();
  });
}

std::optional<PyFailure> RunInterrupt::take() { return std::exchange(kept_, std::nullopt); }

bool RunInterrupt::keep(PyFailure& failure) {
  RunInterrupt* run = innermost();
  if (run == nullptr || failure.matches(PyExc_Exception)) return false;
  if (!run->kept_) run->kept_.emplace(std::move(failure));
  return true;
}

std::string callback_failure_text(PyFailure failure) {
  std::string text = exception_text(failure);
  RunInterrupt::keep(failure);
  return text;
}

}  // namespace roz::python
