#include "python/sql/cancel_token.h"

#include <memory>

#include "python/binding/arguments.h"

namespace roz::python {
namespace {

CancelTokenValue& token(PyObject* self) { return value_of<CancelTokenValue>(self); }

PyResult<PyRef> token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"CancelToken.__new__()", {}, {}};
  if (auto bound = bind(signature, args, kwargs); !bound) return fail(std::move(bound.error()));
  return make_instance<CancelTokenValue>(type, CancelTokenValue{std::make_shared<buffer::CancelToken>()});
}

PyResult<PyRef> token_cancel(PyObject* self) {
  auto hold = instance_of<CancelTokenValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  token(self).flag->cancel();
  return PyRef::none();
}

PyResult<PyRef> token_check(PyObject* self) {
  auto hold = instance_of<CancelTokenValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  if (token(self).flag->is_set()) return fail(PyFailure::lazy(PyExc_InterruptedError, "operation interrupted"));
  return PyRef::none();
}

PyResult<PyRef> token_is_cancelled(PyObject* self) {
  auto hold = instance_of<CancelTokenValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  return PyRef::boolean(token(self).flag->is_set());
}

PyResult<PyRef> token_repr(PyObject* self) {
  auto hold = instance_of<CancelTokenValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  return make_str(token(self).flag->is_set() ? "CancelToken(cancelled=true)" : "CancelToken(cancelled=false)");
}

PyMethodDef methods[] = {
    {"cancel", method_cast(object_entry<&token_cancel>), METH_NOARGS, "cancel($self)\n--\n\nTrip the flag: every call running with this token stops at its next check\n"
     "(a statement fails with OperationalError \"the operation was cancelled\").\n"
     "The flag stays set; use a new token for later calls. Returns None."},
    {"check", method_cast(object_entry<&token_check>), METH_NOARGS, "check($self)\n--\n\nFor an embedder or reranker of your own, which is handed the call's token:\n"
     "returns None while the flag is clear.\n"
     "\n"
     "Raises:\n"
     "  InterruptedError: the flag is set (\"operation interrupted\", Python's own\n"
     "    class). Raised from an embedder or reranker, the engine reports it as the\n"
     "    cancelled call's OperationalError (\"embedding operation interrupted\");\n"
     "    a cancelled SQL statement raises OperationalError \"the operation was\n"
     "    cancelled\"."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"is_cancelled", getter_entry<&token_is_cancelled>, nullptr, "True once `cancel` was called (bool).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.CancelToken",
    .doc = "CancelToken()\n--\n\nA one-shot cancellation flag that can be tripped from another Python thread.",
    .basicsize = sizeof(Instance<CancelTokenValue>),
    .dealloc = dealloc_entry<&release_instance<CancelTokenValue>>,
    .constructor = new_entry<&token_new>,
    .repr = repr_entry<&token_repr>,
    .methods = methods,
    .properties = properties,
});

}  // namespace

PyClass& cancel_token_class() { return the_class; }

PyResult<PyRef> cancel_token_from_flag(buffer::SharedCancelToken flag) {
  return make_instance<CancelTokenValue>(the_class.type(), CancelTokenValue{std::move(flag)});
}

PyResult<buffer::SharedCancelToken> optional_cancel_flag(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return buffer::SharedCancelToken();
  if (!the_class.is_instance(object)) {
    return fail(PyFailure(not_an_instance(object, "CancelToken")).with_note(std::string("while processing '") + name + "'"));
  }
  return value_of<CancelTokenValue>(object).flag;
}

}  // namespace roz::python
