#include "python/binding/py_class.h"

#include <cstring>

namespace roz::python {

const char* PyClass::name() const {
  const char* dot = std::strrchr(description_.qualified_name, '.');
  return dot != nullptr ? dot + 1 : description_.qualified_name;
}

PyResult<PyRef> PyClass::create() {
  slots_.clear();
  slots_.push_back({Py_tp_doc, const_cast<char*>(description_.doc)});
  slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(description_.dealloc)});
  if (description_.constructor != nullptr) slots_.push_back({Py_tp_new, reinterpret_cast<void*>(description_.constructor)});
  if (description_.repr != nullptr) slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(description_.repr)});
  if (description_.length != nullptr) slots_.push_back({Py_mp_length, reinterpret_cast<void*>(description_.length)});
  if (description_.methods != nullptr) slots_.push_back({Py_tp_methods, description_.methods});
  if (description_.properties != nullptr) slots_.push_back({Py_tp_getset, description_.properties});
  slots_.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (description_.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  python_type_ = PyType_Spec{description_.qualified_name, description_.basicsize, 0, flags, slots_.data()};
  PyObject* type = PyType_FromSpec(&python_type_);
  if (type != nullptr) return PyRef::steal(type);
  PyFailure cause = PyFailure::fetch();
  PyFailure error = PyFailure::runtime_error(std::string("An error occurred while initializing class ") + name());
  PyObject* exc = error.instance();
  PyObject* cause_instance = cause.instance();
  if (exc != nullptr && cause_instance != nullptr) {
    Py_INCREF(cause_instance);
    PyException_SetCause(exc, cause_instance);
  }
  return fail(std::move(error));
}

PyResult<PyObject*> PyClass::object() {
  return cell_.get(name(), [this] { return create(); });
}

PyTypeObject* PyClass::type() {
  auto made = object();
  if (!made) internal_failure(std::string("An error occurred while initializing class ") + name());
  return reinterpret_cast<PyTypeObject*>(*made);
}

bool PyClass::is_instance(PyObject* object) { return PyObject_TypeCheck(object, type()) != 0; }

}  // namespace roz::python
