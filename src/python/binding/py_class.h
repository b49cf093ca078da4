// The classes of the module: instance layout and class objects.
//
// An instance is `Instance<T>`: the object header, the borrow flag and the
// engine value T, which belongs to the instance alone and is destroyed by
// its destructor. Every class is a heap type created once per process from
// a type description named "builtins.<Name>"; it takes the default flags
// only, so Python cannot subclass it, the cyclic collector ignores it and
// instances have neither a __dict__ nor weak references. A class without a
// constructor also refuses instantiation.
#pragma once

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/borrow.h"
#include "python/binding/entry.h"
#include "python/binding/once_cell.h"

namespace roz::python {

template <typename T>
struct Instance {
  PyObject_HEAD
  BorrowFlag borrow;
  T value;
};

template <typename T>
Instance<T>* instance_of(PyObject* object) {
  return reinterpret_cast<Instance<T>*>(object);
}

template <typename T>
T& value_of(PyObject* object) {
  return instance_of<T>(object)->value;
}

template <typename T>
void release_instance(PyObject* self) {
  Instance<T>* box = instance_of<T>(self);
  box->value.~T();
  box->borrow.~BorrowFlag();
}

// A new instance of `type` holding T built from `args`.
template <typename T, typename... Args>
PyResult<PyRef> make_instance(PyTypeObject* type, Args&&... args) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return fetch_failure();
  Instance<T>* box = instance_of<T>(object);
  new (&box->borrow) BorrowFlag();
  try {
    new (&box->value) T(std::forward<Args>(args)...);
  } catch (...) {
    box->borrow.~BorrowFlag();
    type->tp_free(object);
    Py_DECREF(type);
    throw;
  }
  return PyRef::steal(object);
}

// What one class declares.
struct ClassDescription {
  const char* qualified_name;  // "builtins.Database"
  const char* doc;             // signature block and docstring
  int basicsize;
  destructor dealloc;
  newfunc constructor = nullptr;
  reprfunc repr = nullptr;
  lenfunc length = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* properties = nullptr;
};

// One class object, created on first use.
class PyClass {
 public:
  explicit PyClass(ClassDescription description) : description_(description) {}

  // Creating the class can fail only at import; elsewhere a failure is an
  // internal failure ("An error occurred while initializing class {}").
  PyResult<PyObject*> object();
  PyTypeObject* type();
  const char* name() const;
  bool is_instance(PyObject* object);

 private:
  PyResult<PyRef> create();

  ClassDescription description_;
  std::vector<PyType_Slot> slots_;
  PyType_Spec python_type_{};
  OnceCell cell_;
};

}  // namespace roz::python
