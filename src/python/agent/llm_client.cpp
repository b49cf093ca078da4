#include "python/agent/llm_client.h"

#include <cstdlib>

#include "llm/provider_factory.h"
#include "llm/wait_interrupt.h"
#include "python/agent/belief_graph.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/arguments.h"
#include "python/binding/callback_escape.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/agent_error_mapping.h"
#include "sql/types/utf8.h"

namespace roz::python {
namespace {

PyResult<PyRef> client_object(std::shared_ptr<const llm::LlmClient> client,
                              std::shared_ptr<const ai::ReplayClient> replay = nullptr) {
  PyTypeObject* type = llm_client_class().type();
  return make_instance<LlmClientValue>(type, LlmClientValue{std::move(client), std::move(replay)});
}

PyResult<PyRef> from_factory(std::string_view provider, std::string_view model) {
  auto client = llm::provider_from_env(provider, model);
  if (!client) return fail(pyerr_from_class(ErrorClass::Llm, client.error()));
  return client_object(std::move(*client));
}

PyResult<PyRef> provider_method(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"LLMClient.provider()", {{"provider", true}, {"model", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto provider = noted(to_string((*a)[0]), "provider");
  if (!provider) return fail(std::move(provider.error()));
  auto model = noted(to_string((*a)[1]), "model");
  if (!model) return fail(std::move(model.error()));
  return from_factory(*provider, *model);
}

// The variable's value, or the default when it is unset or not UTF-8.
std::string env_or(const std::string& variable, const std::string& fallback) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || !sql::is_valid_utf8(std::string_view(value))) return fallback;
  return value;
}

PyResult<PyRef> from_env_method(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{
      "LLMClient.from_env()", {{"prefix", true}, {"default_provider", true}, {"default_model", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto prefix = noted(to_string((*a)[0]), "prefix");
  if (!prefix) return fail(std::move(prefix.error()));
  auto provider = noted(to_string((*a)[1]), "default_provider");
  if (!provider) return fail(std::move(provider.error()));
  auto model = noted(to_string((*a)[2]), "default_model");
  if (!model) return fail(std::move(model.error()));
  return from_factory(env_or(*prefix + "_PROVIDER", *provider), env_or(*prefix + "_MODEL", *model));
}

PyResult<PyRef> mock_method(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"LLMClient.mock()", {}, {}};
  if (auto a = bind(signature, call); !a) return fail(std::move(a.error()));
  return from_factory("mock", "mock");
}

PyResult<PyRef> replay_method(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"LLMClient.replay()", {{"graph", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  PyObject* graph = (*a)[0];
  if (!belief_graph_class().is_instance(graph)) {
    return fail(std::move(not_an_instance(graph, "BeliefGraph")).with_note("while processing 'graph'"));
  }
  auto replay = graph_result(ai::ReplayClient::from_graph(*value_of<BeliefGraphValue>(graph).graph));
  if (!replay) return fail(std::move(replay.error()));
  std::shared_ptr<const ai::ReplayClient> shared = std::move(*replay);
  return client_object(shared, shared);
}

PyResult<PyRef> count_tokens_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"LLMClient.count_tokens()", {{"messages", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto messages = noted(messages_from_list((*a)[0]), "messages");
  if (!messages) return fail(std::move(messages.error()));
  return py_uint(value_of<LlmClientValue>(self).client->count_tokens(*messages));
}

PyResult<PyRef> complete_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"LLMClient.complete()", {{"request", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto request = request_from_dict((*a)[0]);
  if (!request) return fail(std::move(request.error()));
  std::shared_ptr<const llm::LlmClient> client = value_of<LlmClientValue>(self).client;
  // Ctrl-C ends the wait for the answer, as it does inside a run.
  CallbackEscape interrupt;
  const llm::InterruptCheck interrupted = [&] { return interrupt.poll(); };
  auto response = without_lock([&] {
    const llm::WaitInterruptScope waiting(interrupted);
    return client->complete(*request);
  });
  if (auto kept = interrupt.take()) return fail(std::move(*kept));
  if (!response) return fail(llm_error_to_pyerr(response.error()));
  return response_to_dict(*response);
}

PyResult<PyRef> model_id_getter(PyObject* self) { return make_str(value_of<LlmClientValue>(self).client->model_id()); }

PyResult<PyRef> replay_misses_getter(PyObject* self) {
  const auto& replay = value_of<LlmClientValue>(self).replay;
  if (!replay) return PyRef::none();
  return py_uint(replay->misses());
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"provider", method_cast(call_entry<&provider_method>), kStatic,
     "provider(provider, model)\n--\n\nBuild a provider client. API keys come from the environment\n"
     "(`ANTHROPIC_API_KEY` / `OPENAI_API_KEY` / `GEMINI_API_KEY`; ollama needs none)."},
    {"from_env", method_cast(call_entry<&from_env_method>), kStatic,
     "from_env(prefix, default_provider, default_model)\n--\n\nSelect a client from the environment: "
     "`{prefix}_PROVIDER` / `{prefix}_MODEL`,\neach falling back to the given default."},
    {"mock", method_cast(call_entry<&mock_method>), kStatic,
     "mock()\n--\n\nA canned-response client (no key, no network); for quickstarts and tests."},
    {"replay", method_cast(call_entry<&replay_method>), kStatic,
     "replay(graph)\n--\n\nA deterministic-replay client seeded from a graph's recorded `llm_trace`\nchain: "
     "replays recorded responses by request hash with zero live calls.\nPass it to `Agent` to reproduce/audit a "
     "recorded run; `replay_misses` is 0\non a faithful replay. Errors if the graph has no traces."},
    {"count_tokens", method_cast(call_entry<&count_tokens_method>), kMethod,
     "count_tokens($self, messages)\n--\n\nBest-effort token count for a list of message dicts."},
    {"complete", method_cast(call_entry<&complete_method>), kMethod,
     "complete($self, request)\n--\n\nRun one completion. `request` is a dict (messages/tools/...); returns a "
     "dict\n(content/tool_calls/usage/finish_reason). Releases the GIL during the call.\n"
     "\n"
     "Raises LlmError when the call fails: the provider answered with an HTTP\n"
     "error (its status in the message), the connection failed or timed out,\n"
     "or the reply could not be read. Raises TypeError or ValueError for a\n"
     "`request` that is not a dict of the expected fields."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"model_id", getter_entry<&model_id_getter>, nullptr, "The model id (str) this client asks.", nullptr},
    {"replay_misses", getter_entry<&replay_misses_getter>, nullptr,
     "Cache misses during replay (0 on a faithful replay); `None` otherwise.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.LLMClient",
    .doc = "A ready LLM client: a built-in provider (claude/openai/gemini/ollama) or the\ncanned `mock`. Pass it - "
           "or any object with `model_id` + `complete` - to `Agent`.\n"
           "\n"
           "Made by `provider`, `from_env`, `mock` or `replay`, never by calling the\n"
           "class (TypeError).\n"
           "\n"
           "Errors: `provider` and `from_env` raise LlmError for an unknown provider\n"
           "or a missing API key; `replay` raises ProgrammingError for a graph with\n"
           "no recorded calls; `complete` raises LlmError when the call fails (the\n"
           "provider's HTTP status, a time-out, a network failure, a reply it cannot\n"
           "read; the message says which), and TypeError or ValueError for a\n"
           "request that is not well formed; `count_tokens` raises ValueError or\n"
           "TypeError for messages that are not dicts of text.",
    .basicsize = sizeof(Instance<LlmClientValue>),
    .dealloc = dealloc_entry<&release_instance<LlmClientValue>>,
    .methods = methods,
    .properties = properties,
});

}  // namespace

PyClass& llm_client_class() { return the_class; }

}  // namespace roz::python
