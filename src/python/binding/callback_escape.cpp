#include "python/binding/callback_escape.h"

#include <utility>

#include "python/binding/arguments.h"
#include "python/binding/gil.h"

namespace roz::python {

namespace {

CallbackEscape*& innermost() {
  thread_local CallbackEscape* current = nullptr;
  return current;
}

}  // namespace

CallbackEscape::CallbackEscape() : outer_(innermost()) { innermost() = this; }

CallbackEscape::~CallbackEscape() { innermost() = outer_; }

bool CallbackEscape::poll() {
  if (kept_) return true;
  // The signal handlers run before any other Python code can: a finalizer
  // run first (a queued release) would take a pending Ctrl-C and lose it
  // as an ignored exception of its own.
  return with_lock<Drain::No>([&] {
    if (PyErr_CheckSignals() < 0) {
      PyFailure raised = PyFailure::fetch();
      if (!kept_) kept_.emplace(std::move(raised));
    }
    return kept_.has_value();
  });
}

std::optional<PyFailure> CallbackEscape::take() { return std::exchange(kept_, std::nullopt); }

bool CallbackEscape::keep(PyFailure& failure) {
  CallbackEscape* escape = innermost();
  if (escape == nullptr || failure.matches(PyExc_Exception)) return false;
  if (!escape->kept_) escape->kept_.emplace(std::move(failure));
  return true;
}

std::string exception_text(PyFailure& failure) {
  PyObject* instance = failure.instance();
  if (instance == nullptr) {
    PyFailure nested = PyFailure::fetch();
    return exception_text(nested);
  }
  std::string text = type_name_of(instance) + ": ";
  PyObject* str = PyObject_Str(instance);
  const char* utf8 = str != nullptr ? PyUnicode_AsUTF8(str) : nullptr;
  if (utf8 != nullptr) {
    text += utf8;
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  Py_XDECREF(str);
  return text;
}

std::string callback_failure_text(PyFailure failure) {
  std::string text = exception_text(failure);
  CallbackEscape::keep(failure);
  return text;
}

}  // namespace roz::python
