// The eight exception classes an engine error maps to, and the index that
// names them.
//
// They derive from `KestrixError`, which derives from Exception and is only
// ever caught; `InternalError`, the binding's own failure, is the ninth
// class under it (both in python/binding/entry.h). Each is created once per
// process, the base first, and lives until the process ends. The qualified
// names put them in the module "rozaradiz". `AgentError` carries the class
// attributes `recovery` and `storage_error`, set to None by module
// initialisation.
#pragma once

#include <cstdint>
#include <string>

#include "python/binding/entry.h"
#include "python/binding/failure.h"

namespace roz::python {

enum class ErrorClass : std::uint8_t {
  Encryption = 0,
  Integrity = 1,
  Operational = 2,
  Programming = 3,
  Data = 4,
  NotSupported = 5,
  Llm = 6,
  Agent = 7,
};

PyResult<PyObject*> exception_class(ErrorClass cls);

// A pending exception of the class carrying `message`.
PyFailure pyerr_from_class(ErrorClass cls, std::string message);

}  // namespace roz::python
