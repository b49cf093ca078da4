#include "python/agent/agent_test_hooks.h"

#include "python/agent/llm_bridge.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/agent_error_mapping.h"

namespace roz::python {
namespace {

// _llm_request_roundtrip(request): the request dict read and written back.
PyResult<PyRef> request_roundtrip(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_llm_request_roundtrip()", {{"request", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto request = request_from_dict((*a)[0]);
  if (!request) return fail(std::move(request.error()));
  return request_to_dict(*request, "m");
}

// _llm_usage(value): the usage dict read leniently, None for no usage.
PyResult<PyRef> usage_hook(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_llm_usage()", {{"value", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  llm::CompletionResponse response;
  response.usage = usage_from_py((*a)[0]);
  auto dict = response_to_dict(response);
  if (!dict) return dict;
  return PyRef::borrow(PyDict_GetItemString(dict->get(), "usage"));
}

// The bridge over `object`, as an Agent builds it.
PyResult<std::shared_ptr<llm::LlmClient>> bridge_of(PyObject* object) {
  auto model = get_attr(object, "model_id");
  if (!model) return fail(std::move(model.error()));
  auto text = to_string(model->get());
  if (!text) return fail(std::move(text.error()));
  return make_llm_bridge(std::move(*text), object);
}

// _llm_bridge_complete(client, request): one completion through the bridge
// from a thread that has released the lock.
PyResult<PyRef> bridge_complete(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_llm_bridge_complete()", {{"client", true}, {"request", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto bridge = bridge_of((*a)[0]);
  if (!bridge) return fail(std::move(bridge.error()));
  auto request = request_from_dict((*a)[1]);
  if (!request) return fail(std::move(request.error()));
  auto response = without_lock([&] { return (*bridge)->complete(*request); });
  if (!response) return fail(llm_error_to_pyerr(response.error()));
  return response_to_dict(*response);
}

// _llm_bridge_count_tokens(client, messages).
PyResult<PyRef> bridge_count_tokens(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_llm_bridge_count_tokens()", {{"client", true}, {"messages", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto bridge = bridge_of((*a)[0]);
  if (!bridge) return fail(std::move(bridge.error()));
  auto messages = messages_from_list((*a)[1]);
  if (!messages) return fail(std::move(messages.error()));
  const std::uint64_t n = without_lock([&] { return (*bridge)->count_tokens(*messages); });
  return py_uint(n);
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef hooks[] = {
    {"_llm_request_roundtrip", method_cast(call_entry<&request_roundtrip>), kFlags,
     "_llm_request_roundtrip(request)\n--\n\n"},
    {"_llm_usage", method_cast(call_entry<&usage_hook>), kFlags, "_llm_usage(value)\n--\n\n"},
    {"_llm_bridge_complete", method_cast(call_entry<&bridge_complete>), kFlags,
     "_llm_bridge_complete(client, request)\n--\n\n"},
    {"_llm_bridge_count_tokens", method_cast(call_entry<&bridge_count_tokens>), kFlags,
     "_llm_bridge_count_tokens(client, messages)\n--\n\n"},
};

}  // namespace

PyResult<void> export_agent_test_hooks(PyObject* module) {
  for (PyMethodDef& hook : hooks) {
    auto function = checked(PyCFunction_NewEx(&hook, module, nullptr));
    if (!function) return fail(std::move(function.error()));
    if (PyObject_SetAttrString(module, hook.ml_name, function->get()) < 0) return fetch_failure();
  }
  return {};
}

}  // namespace roz::python
