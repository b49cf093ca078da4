#include "python/errors/exception_classes.h"

#include <array>

#include "python/binding/once_cell.h"

namespace roz::python {
namespace {

struct ClassText {
  const char* qualified_name;
  const char* doc;
};

constexpr std::array<ClassText, 8> kClasses = {{
    {"rozaradiz.EncryptionError", "Wrong passphrase/key, failed key unwrap, or access to a forgotten region."},
    {"rozaradiz.IntegrityError",
     "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null)."},
    {"rozaradiz.OperationalError",
     "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit)."},
    {"rozaradiz.ProgrammingError", "API misuse: missing object, malformed query, or out-of-order transaction call."},
    {"rozaradiz.DataError", "Invalid value, type mismatch, overflow, or out-of-range data."},
    {"rozaradiz.NotSupportedError", "Unsupported feature, format version, cipher, or KDF."},
    {"rozaradiz.LlmError", "LLM client backend, HTTP, or transport failure."},
    {"rozaradiz.AgentError",
     "Agent loop, proposal, or verification failure.\n\n"
     "When a run could not persist its LLM traces, `recovery` is a dict of the\n"
     "run's `usage`, the `confirmed_persisted` count and the retained `calls`, and\n"
     "`storage_error` the exception the write raised; both are None otherwise."},
}};

PyResult<PyRef> new_class(const char* qualified_name, const char* doc, PyObject* base) {
  PyObject* made = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
  if (made == nullptr) internal_failure("Failed to initialize new exception type.");
  return PyRef::steal(made);
}

}  // namespace

PyResult<PyObject*> exception_class(ErrorClass cls) {
  static std::array<OnceCell, 8> cells;
  const auto i = static_cast<std::size_t>(cls);
  return cells[i].get(kClasses[i].qualified_name, [i]() -> PyResult<PyRef> {
    auto base = kestrix_error_class();
    if (!base) return fail(std::move(base.error()));
    return new_class(kClasses[i].qualified_name, kClasses[i].doc, *base);
  });
}

PyFailure pyerr_from_class(ErrorClass cls, std::string message) {
  auto type = exception_class(cls);
  if (!type) return std::move(type.error());
  return PyFailure::lazy(*type, std::move(message));
}

}  // namespace roz::python
