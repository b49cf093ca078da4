#include "python/errors/agent_run_errors.h"

#include "ai/prompt_library.h"
#include "llm/json_fields.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/dict_helpers.h"
#include "python/errors/agent_error_mapping.h"
#include "python/errors/exception_classes.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

using sql::json::JsonValue;

PyResult<PyRef> usage_dict(const ai::Usage& usage) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  PyResult<void> r = dict_set_int(d, "steps", usage.steps);
  if (r) r = usage.tokens_available ? dict_set_int(d, "tokens", usage.tokens) : dict_set_none(d, "tokens");
  if (r) r = dict_set_int(d, "wall_secs", usage.wall_secs);
  if (r) r = usage.cost_available ? dict_set_float(d, "cost_usd", usage.cost_usd) : dict_set_none(d, "cost_usd");
  if (r) r = dict_set_int(d, "proposals", usage.proposals);
  if (r) r = dict_set_int(d, "checker_calls", usage.checker_calls);
  if (!r) return fail(std::move(r.error()));
  return dict;
}

JsonValue prompt_json(const ai::ResolvedPrompt& prompt) {
  return llm::make_object({
      {"id", llm::text(ai::prompt_id_name(prompt.id))},
      {"version", llm::unsigned_number(prompt.version)},
      {"text", llm::text(prompt.text)},
      {"hash", llm::text(prompt.hash)},
      {"source", llm::text(ai::prompt_source_name(prompt.source))},
  });
}

PyResult<PyRef> outcome_dict(const ai::LlmCallRecord& record) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyResult<void> r;
  if (record.outcome) {
    auto response = response_to_dict(*record.outcome);
    if (!response) return response;
    r = dict_set_text(dict->get(), "kind", "response");
    if (r) r = dict_set_object(dict->get(), "response", std::move(*response));
  } else {
    auto error = llm_error_to_dict(record.outcome.error());
    if (!error) return error;
    r = dict_set_text(dict->get(), "kind", "error");
    if (r) r = dict_set_object(dict->get(), "error", std::move(*error));
  }
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> call_dict(const ai::RetainedTrace& trace) {
  const ai::LlmCallRecord& record = trace.record;
  auto request = request_to_dict(record.request, record.model_id);
  if (!request) return request;
  auto client = json_value_to_py(llm::make_object({
      {"provider", llm::text(record.descriptor.provider)},
      {"endpoint_sha256", llm::text(record.descriptor.endpoint_sha256)},
      {"wire_defaults_sha256", llm::text(record.descriptor.wire_defaults_sha256)},
  }));
  if (!client) return client;
  auto prompt = json_value_to_py(prompt_json(trace.prompt));
  if (!prompt) return prompt;
  auto outcome = outcome_dict(record);
  if (!outcome) return outcome;
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  PyResult<void> r = dict_set_object(d, "request", std::move(*request));
  if (r) r = dict_set_text(d, "request_hash", trace.request_hash);
  if (r) r = dict_set_text(d, "model_id", record.model_id);
  if (r) r = dict_set_object(d, "client", std::move(*client));
  if (r) r = dict_set_object(d, "prompt", std::move(*prompt));
  if (r) r = dict_set_int(d, "attempt", record.attempt);
  if (r) r = dict_set_object(d, "outcome", std::move(*outcome));
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> recovery_dict(const ai::AgentRunError::TracePersistFailed& failed) {
  auto usage = usage_dict(failed.usage);
  if (!usage) return usage;
  auto calls = py_list_of(failed.retained, call_dict);
  if (!calls) return calls;
  auto dict = new_dict();
  if (!dict) return dict;
  PyResult<void> r = dict_set_object(dict->get(), "usage", std::move(*usage));
  if (r) r = dict_set_int(dict->get(), "confirmed_persisted", failed.persisted);
  if (r) r = dict_set_object(dict->get(), "calls", std::move(*calls));
  if (!r) return fail(std::move(r.error()));
  return dict;
}

// AgentError with the run's record; a cancel while writing a trace is
// raised as the cancel (OperationalError "the operation was cancelled"),
// with the same record.
PyFailure trace_persist_failure(const ai::AgentRunError& error, const ai::AgentRunError::TracePersistFailed& failed) {
  PyFailure raised = failed.error.is_cancel() ? graph_error_to_pyerr(failed.error)
                                              : pyerr_from_class(ErrorClass::Agent, error.message());
  PyObject* instance = raised.instance();
  if (instance == nullptr) return PyFailure::fetch();
  auto recovery = recovery_dict(failed);
  if (!recovery) return std::move(recovery.error());
  if (PyObject_SetAttrString(instance, "recovery", recovery->get()) < 0) return PyFailure::fetch();
  PyFailure storage = graph_error_to_pyerr(failed.error);
  PyObject* storage_instance = storage.instance();
  if (storage_instance == nullptr) return PyFailure::fetch();
  if (PyObject_SetAttrString(instance, "storage_error", storage_instance) < 0) return PyFailure::fetch();
  return raised;
}

}  // namespace

PyResult<PyRef> llm_error_to_dict(const llm::LlmClientError& error) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  PyResult<void> r;
  const bool http = error.kind() == llm::LlmClientError::Kind::Http;
  if (http) {
    r = dict_set_int(d, "status", error.status());
    if (r) r = dict_set_int(d, "retry_after", error.retry_after());
  }
  if (r) r = dict_set_text(d, "kind", error.kind_text());
  if (r) r = dict_set_text(d, "message", error.text());
  if (r) r = dict_set_bool(d, "pre_dispatch", error.pre_dispatch());
  if (r) r = dict_set_bool(d, "retryable", error.retryable());
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyFailure agent_error_to_pyerr(const ai::AgentRunError& error) {
  if (const auto* graph = error.get_if<ai::GraphError>()) return graph_error_to_pyerr(*graph);
  if (const auto* failed = error.get_if<ai::AgentRunError::TracePersistFailed>()) {
    return trace_persist_failure(error, *failed);
  }
  if (error.get_if<ai::AgentRunError::ModelCall>() != nullptr) return pyerr_from_class(ErrorClass::Llm, error.message());
  return pyerr_from_class(ErrorClass::Agent, error.message());
}

}  // namespace roz::python
