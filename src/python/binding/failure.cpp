#include "python/binding/failure.h"

#include "python/binding/interned.h"

namespace roz::python {

void internal_failure(std::string text) { throw InternalFailure{std::move(text)}; }

PyFailure PyFailure::fetch() {
  PyFailure f;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  f.type_ = PyRef::steal(type);
  f.value_ = PyRef::steal(value);
  f.traceback_ = PyRef::steal(traceback);
  return f;
}

PyFailure PyFailure::lazy(PyObject* type, std::string message) {
  PyFailure f;
  f.lazy_type_ = type;
  f.message_ = std::move(message);
  return f;
}

PyResult<PyRef> make_str(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void PyFailure::restore() && {
  if (lazy_type_ != nullptr) {
    auto message = make_str(message_);
    if (!message) {
      std::move(message.error()).restore();
      return;
    }
    PyErr_SetObject(lazy_type_, message->get());
    return;
  }
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void PyFailure::normalize() {
  if (lazy_type_ != nullptr) {
    auto message = make_str(message_);
    PyObject* instance = message ? PyObject_CallOneArg(lazy_type_, message->get()) : nullptr;
    if (instance == nullptr) {
      *this = fetch();
      normalize();
      return;
    }
    type_ = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance)));
    value_ = PyRef::steal(instance);
    lazy_type_ = nullptr;
    message_.clear();
    return;
  }
  PyObject* type = type_.release();
  PyObject* value = value_.release();
  PyObject* traceback = traceback_.release();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  type_ = PyRef::steal(type);
  value_ = PyRef::steal(value);
  traceback_ = PyRef::steal(traceback);
}

PyObject* PyFailure::instance() {
  normalize();
  return value_.get();
}

bool PyFailure::matches(PyObject* type) {
  if (lazy_type_ != nullptr) return PyObject_IsSubclass(lazy_type_, type) == 1;
  return PyErr_GivenExceptionMatches(type_.get(), type) != 0;
}

PyFailure PyFailure::with_note(std::string_view note) && {
  PyObject* exc = instance();
  if (exc == nullptr) return std::move(*this);
  auto text = make_str(note);
  if (!text) return std::move(text.error());
  PyObject* added = PyObject_CallMethodOneArg(exc, interned::add_note(), text->get());
  if (added == nullptr) return fetch();
  Py_DECREF(added);
  return std::move(*this);
}

}  // namespace roz::python
