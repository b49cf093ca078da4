// Interned attribute and method names that the module looks up repeatedly.
//
// Each is created once per process on first use, with the interpreter lock
// held, and never released. Creating one cannot release the lock, so two
// threads never race for the same name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace roz::python::interned {

PyObject* add_note();
PyObject* all();          // "__all__"
PyObject* name();         // "__name__"
PyObject* module_name();  // "__module__"
PyObject* qualname();     // "__qualname__"
PyObject* utcoffset();
PyObject* dumps();
PyObject* loads();

}  // namespace roz::python::interned
