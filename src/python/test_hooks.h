// Functions that only the Python tests use, exported (outside `__all__`)
// when the environment variable ROZARADIZ_TEST_HOOKS is 1 at import.
#pragma once

#include "python/binding/failure.h"

namespace roz::python {

PyResult<void> export_test_hooks(PyObject* module);

}  // namespace roz::python
