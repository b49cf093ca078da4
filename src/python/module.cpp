// Entry point of the extension module rozaradiz._core.
//
// The module uses multi-phase initialisation: PyInit__core only returns the
// definition, and the interpreter runs module_exec on the new module object,
// so that every (sub)interpreter gets a module state of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sql-json-path/sql_json_path.h"

namespace {

int module_exec(PyObject* module) {
  // The SQL layer reaches the path language only once it is installed.
  roz::jsonpath::install_sql_json_path();
  return PyModule_AddStringConstant(module, "__version__", ROZ_VERSION);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "rozaradiz._core",
    "Embedded encrypted database engine for AI agents.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&module_def); }
