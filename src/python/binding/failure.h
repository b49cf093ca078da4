// PyFailure: a Python exception held as a value until it is raised.
//
// Binding code returns `PyResult<T>` (T or a PyFailure) and never leaves an
// exception set in the interpreter between calls of its own: a failed host
// call is fetched into a PyFailure at once, and the entry wrapper (entry.h)
// restores the one that reaches it. A failure the binding makes itself is
// kept lazily, as an exception class and a message, so that converting an
// engine error costs one string and no Python object until it is raised.
//
// `InternalFailure` is the one C++ exception of the binding: a state the
// binding treats as impossible. It unwinds to the entry wrapper, which
// raises the internal-failure exception class (an Exception) with its text. Engine layers never throw; they return error values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "python/binding/py_ref.h"

namespace roz::python {

struct InternalFailure {
  std::string text;
};

[[noreturn]] void internal_failure(std::string text);

class PyFailure {
 public:
  // The exception the interpreter has set now; a SystemError
  // "attempted to fetch exception but none was set" when there is none.
  static PyFailure fetch();
  // An exception of `type` (a class that lives as long as the process) with
  // `message` as its only argument, created when it is raised.
  static PyFailure lazy(PyObject* type, std::string message);
  static PyFailure type_error(std::string message) { return lazy(PyExc_TypeError, std::move(message)); }
  static PyFailure value_error(std::string message) { return lazy(PyExc_ValueError, std::move(message)); }
  static PyFailure overflow_error(std::string message) { return lazy(PyExc_OverflowError, std::move(message)); }
  static PyFailure runtime_error(std::string message) { return lazy(PyExc_RuntimeError, std::move(message)); }

  PyFailure(PyFailure&&) noexcept = default;
  PyFailure& operator=(PyFailure&&) noexcept = default;

  // Sets the failure as the interpreter's current exception.
  void restore() &&;
  // The exception instance, created now if it is still lazy; null only when
  // even creating it failed (that failure is then the current exception).
  PyObject* instance();
  // Adds a note to the exception (`add_note`), as argument conversion does.
  PyFailure with_note(std::string_view note) &&;
  // Whether the exception is an instance of `type`.
  bool matches(PyObject* type);

 private:
  PyFailure() = default;
  void normalize();

  // Lazy form: a class and a message.
  PyObject* lazy_type_ = nullptr;
  std::string message_;
  // Fetched (or materialised) form.
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

template <typename T>
using PyResult = std::expected<T, PyFailure>;

inline std::unexpected<PyFailure> fail(PyFailure failure) { return std::unexpected(std::move(failure)); }
inline std::unexpected<PyFailure> fetch_failure() { return std::unexpected(PyFailure::fetch()); }

// A new reference from a host call, or the failure the call set.
inline PyResult<PyRef> checked(PyObject* object) {
  if (object == nullptr) return fetch_failure();
  return PyRef::steal(object);
}

// A str from UTF-8 text; bytes that are not UTF-8 become U+FFFD.
PyResult<PyRef> make_str(std::string_view text);

}  // namespace roz::python
