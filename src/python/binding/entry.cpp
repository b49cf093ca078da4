#include "python/binding/entry.h"

#include <string_view>

#include "platform/out_of_memory.h"
#include "python/binding/once_cell.h"

namespace roz::python {

PyResult<PyObject*> kestrix_error_class() {
  static OnceCell cell;
  return cell.get("class rozaradiz.KestrixError", []() -> PyResult<PyRef> {
    return checked(PyErr_NewExceptionWithDoc("rozaradiz.KestrixError", "Base class for every error raised by Kestrix.",
                                             PyExc_Exception, nullptr));
  });
}

PyResult<PyObject*> internal_error_class() {
  static OnceCell cell;
  return cell.get("class rozaradiz.InternalError", []() -> PyResult<PyRef> {
    auto base = kestrix_error_class();
    if (!base) return fail(std::move(base.error()));
    return checked(PyErr_NewExceptionWithDoc(
        "rozaradiz.InternalError",
        "An internal failure of the rozaradiz binding: a state it treats as impossible.\n"
        "Derives from KestrixError, like every exception class the module makes.",
        *base, nullptr));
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

const char*& entry_call_name() {
  thread_local const char* name = nullptr;
  return name;
}

const char*& entry_call_work() {
  thread_local const char* work = nullptr;
  return work;
}

void raise_out_of_memory(const std::bad_alloc& failure) {
  if (std::string_view(failure.what()) != std::bad_alloc().what()) {
    PyErr_SetString(PyExc_MemoryError, failure.what());
    return;
  }
  // The texts are made before the exception: each may fail to allocate
  // too, and then the fixed text is all that is left to say.
  try {
    std::string doing = "while ";
    if (const char* work = entry_call_work()) {
      doing += work;
    } else if (const char* call = entry_call_name()) {
      doing += std::string("running ") + call;
    } else {
      doing += "starting a call of the module";
    }
    PyErr_SetString(PyExc_MemoryError, platform::out_of_memory_text(doing).c_str());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory while reporting an allocation failure");
  }
}

}  // namespace roz::python
