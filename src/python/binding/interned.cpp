#include "python/binding/interned.h"

#include "python/binding/failure.h"

namespace roz::python::interned {
namespace {

PyObject* intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    internal_failure("PyObject pointer is null");
  }
  return name;
}

}  // namespace

#define ROZ_INTERNED(function, text)           \
  PyObject* function() {                       \
    static PyObject* const value = intern(text); \
    return value;                              \
  }

ROZ_INTERNED(add_note, "add_note")
ROZ_INTERNED(all, "__all__")
ROZ_INTERNED(name, "__name__")
ROZ_INTERNED(module_name, "__module__")
ROZ_INTERNED(qualname, "__qualname__")
ROZ_INTERNED(utcoffset, "utcoffset")
ROZ_INTERNED(dumps, "dumps")
ROZ_INTERNED(loads, "loads")

#undef ROZ_INTERNED

}  // namespace roz::python::interned
