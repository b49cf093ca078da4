// PyRef: one owned reference to a Python object.
//
// Every Python object the module holds while the interpreter lock is held
// sits in a PyRef, so that no path (an early return, an error, a C++
// exception unwinding to the entry wrapper) can leak or double-release it.
// A PyRef is moved, never copied implicitly; `borrow` takes a new reference
// on purpose. Releasing one requires the interpreter lock: engine code that
// may run without it gives its references up through `release_ref`
// (gil.h) instead.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace roz::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null stays null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed one.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  static PyRef none() { return borrow(Py_None); }
  static PyRef boolean(bool value) { return borrow(value ? Py_True : Py_False); }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (the interpreter, a tuple slot).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace roz::python
