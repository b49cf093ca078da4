#include "python/agent/agent_test_hooks.h"

#include "ai/trace_persistence.h"
#include "llm/canonical_request.h"
#include "python/agent/llm_bridge.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/agent_error_mapping.h"
#include "python/errors/agent_run_errors.h"
#include "python/memory/memory.h"
#include "python/sql/value_conversion.h"
#include "python/tools/tool_registry.h"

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

// _llm_request_hash(model_id, request): the hash under which a call of
// that request to that model is recorded.
PyResult<PyRef> request_hash_hook(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_llm_request_hash()", {{"model_id", true}, {"request", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto model = to_string((*a)[0]);
  if (!model) return fail(std::move(model.error()));
  auto request = request_from_dict((*a)[1]);
  if (!request) return fail(std::move(request.error()));
  return make_str(llm::request_hash(*model, *request));
}

// _tool_call(registry, name, arguments): one call of a registered tool
// from a thread that has released the lock, as the run loop makes it.
PyResult<PyRef> tool_call_hook(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_tool_call()", {{"registry", true}, {"name", true}, {"arguments", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (!tool_registry_class().is_instance((*a)[0])) return fail(not_an_instance((*a)[0], "ToolRegistry"));
  auto name = to_string((*a)[1]);
  if (!name) return fail(std::move(name.error()));
  auto arguments = py_to_json_value((*a)[2]);
  if (!arguments) return fail(std::move(arguments.error()));
  const llm::ToolCall tool_call{"", std::move(*name), std::move(*arguments)};
  const ai::ToolRegistry& registry = value_of<ToolRegistryValue>((*a)[0]).registry;
  auto text = without_lock([&] { return registry.call(tool_call); });
  if (!text) return fail(tool_error_to_pyerr(text.error()));
  return make_str(*text);
}

// _agent_run_error(kind, memory, region): raises the run error of `kind`
// ("persist", "llm", "budget" or "agent") as a run would. "persist" writes
// three recorded calls into `region` of `memory`, which fails when the
// region does not exist.
PyResult<PyRef> agent_run_error_hook(PyObject* /*module*/, const CallArgs& call) {
  static const Signature signature{"_agent_run_error()", {{"kind", true}, {"memory"}, {"region"}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto kind = to_string((*a)[0]);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == "llm") {
    return fail(agent_error_to_pyerr(ai::AgentRunError::ModelCall{llm::LlmClientError::http(400, "bad", {})}));
  }
  if (*kind == "budget") {
    return fail(agent_error_to_pyerr(ai::AgentRunError::Budget{ai::BudgetStop::exceeded(ai::BudgetCap::Steps)}));
  }
  if (*kind == "agent") return fail(agent_error_to_pyerr(ai::AgentRunError::Agent{"run_discovery requires a verifier"}));
  if (!memory_class().is_instance((*a)[1])) return fail(not_an_instance((*a)[1], "Memory"));
  auto region = to_string((*a)[2]);
  if (!region) return fail(std::move(region.error()));
  const ai::BeliefGraph graph(value_of<MemoryValue>((*a)[1]).engine, *region);
  llm::CompletionRequest request;
  request.messages.push_back(llm::UserMessage{"hi"});
  std::vector<ai::LlmCallRecord> records;
  const llm::ClientDescriptor descriptor = llm::ClientDescriptor::in_process();
  records.push_back({request, "m", descriptor, llm::CompletionResponse{"ok", {}, std::nullopt, llm::FinishReason::Stop}, 1});
  records.push_back({request, "m", descriptor, std::unexpected(llm::LlmClientError::http(429, "slow down", 7)), 2});
  records.push_back({request, "m", descriptor, std::unexpected(llm::LlmClientError::transport("reset")), 3});
  ai::Usage usage;
  auto persisted = ai::persist_llm_calls(usage, std::move(records), ai::PromptLibrary().resolve(ai::PromptId::Planner),
                                         graph, std::chrono::steady_clock::now());
  if (persisted) return PyRef::none();
  return fail(agent_error_to_pyerr(persisted.error()));
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef hooks[] = {
    {"_llm_request_roundtrip", method_cast(call_entry<&request_roundtrip>), kFlags,
     "_llm_request_roundtrip(request)\n--\n\n"},
    {"_llm_request_hash", method_cast(call_entry<&request_hash_hook>), kFlags,
     "_llm_request_hash(model_id, request)\n--\n\n"},
    {"_tool_call", method_cast(call_entry<&tool_call_hook>), kFlags,
     "_tool_call(registry, name, arguments)\n--\n\n"},
    {"_agent_run_error", method_cast(call_entry<&agent_run_error_hook>), kFlags,
     "_agent_run_error(kind, memory=None, region=None)\n--\n\n"},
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
