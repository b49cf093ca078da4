#include "python/binding/entry.h"

#include "python/binding/once_cell.h"

namespace roz::python {

PyResult<PyObject*> internal_error_class() {
  static OnceCell cell;
  return cell.get("class rozaradiz.InternalError", []() -> PyResult<PyRef> {
    return checked(PyErr_NewExceptionWithDoc(
        "rozaradiz.InternalError",
        "An internal failure of the rozaradiz binding: a state it treats as impossible.\n"
        "Derives from Exception, like every exception the module raises.",
        PyExc_Exception, nullptr));
  });
}

void raise_internal_failure(const std::string& text) {
  auto type = internal_error_class();
  if (!type) {
    std::move(type.error()).restore();
    return;
  }
  PyFailure::lazy(*type, text.empty() ? "internal failure of the rozaradiz binding" : text).restore();
}

}  // namespace roz::python
