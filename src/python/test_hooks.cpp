#include "python/test_hooks.h"

#include <cstdlib>
#include <cstring>

#include "python/binding/arguments.h"
#include "python/errors/error_mapping.h"

namespace roz::python {
namespace {

// _error_class(layer, index): the exception class that an error of the
// given layer ("storage" or "sql") and variant position raises; a Storage
// SQL error wraps Interrupted.
PyResult<PyRef> error_class(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_error_class()", {{"layer", true}, {"index", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto layer = noted(to_string((*a)[0]), "layer");
  if (!layer) return fail(std::move(layer.error()));
  auto index = noted(to_u64((*a)[1]), "index");
  if (!index) return fail(std::move(index.error()));
  ErrorClass cls{};
  if (*layer == "storage" && *index < io::StorageError::kVariantCount) {
    cls = storage_error_class_at(*index);
  } else if (*layer == "sql" && *index < sql::kSqlErrorKindCount) {
    const io::StorageError interrupted = io::StorageError::Interrupted{};
    cls = sql_error_class_of(static_cast<sql::SqlErrorKind>(*index), &interrupted);
  } else {
    return fail(PyFailure::value_error("no such error kind"));
  }
  auto type = exception_class(cls);
  if (!type) return fail(std::move(type.error()));
  return PyRef::borrow(*type);
}

PyMethodDef hooks[] = {
    {"_error_class", method_cast(call_entry<&error_class>), METH_FASTCALL | METH_KEYWORDS,
     "_error_class(layer, index)\n--\n\n"},
};

}  // namespace

PyResult<void> export_test_hooks(PyObject* module) {
  const char* enabled = std::getenv("ROZARADIZ_TEST_HOOKS");
  if (enabled == nullptr || std::strcmp(enabled, "1") != 0) return {};
  for (PyMethodDef& hook : hooks) {
    auto function = checked(PyCFunction_NewEx(&hook, module, nullptr));
    if (!function) return fail(std::move(function.error()));
    if (PyObject_SetAttrString(module, hook.ml_name, function->get()) < 0) return fetch_failure();
  }
  return {};
}

}  // namespace roz::python
