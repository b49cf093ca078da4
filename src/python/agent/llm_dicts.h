// The dict forms of the LLM records, both ways.
//
// Record to dict is total: it fails only when the interpreter cannot build
// an object or the JSON conversion refuses. Dict to record validates and
// raises the first refusal in key order; no partial record survives. On
// input any dict subclass is accepted, unknown keys are ignored, and a key
// holding None counts as present (so most keys refuse it). Every conversion
// runs with the interpreter lock held and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/completion_request.h"
#include "llm/completion_response.h"
#include "python/binding/failure.h"

namespace roz::python {

// The object as a dict, or ValueError "{name} must be a dict".
PyResult<PyObject*> require_dict(PyObject* object, const char* name);
// The value under `key` (borrowed), null when the key is absent.
PyResult<PyObject*> dict_item(PyObject* dict, const char* key);

PyResult<llm::CompletionRequest> request_from_dict(PyObject* object);
PyResult<std::vector<llm::LlmMessage>> messages_from_list(PyObject* sequence);
// The calls under "tool_calls"; none when the key is absent.
PyResult<std::vector<llm::ToolCall>> tool_calls_from_dict(PyObject* dict);
PyResult<std::vector<llm::ToolDef>> tool_defs_from_list(PyObject* sequence);
PyResult<llm::ToolChoice> parse_tool_choice(PyObject* object);
PyResult<llm::Effort> parse_effort(std::string_view text);
PyResult<llm::FinishReason> parse_finish_reason(std::string_view text);
// "content" of the dict; "" when absent.
PyResult<std::string> read_content(PyObject* dict);
// Lenient: every failure inside gives no usage (or no cost) and is cleared.
std::optional<llm::TokenUsage> usage_from_py(PyObject* object);

PyResult<PyRef> request_to_dict(const llm::CompletionRequest& request, std::string_view model_id);
PyResult<PyRef> message_to_dict(const llm::LlmMessage& message);
PyResult<PyRef> tool_call_to_dict(const llm::ToolCall& call);
PyResult<PyRef> tool_def_to_dict(const llm::ToolDef& tool);
PyResult<PyRef> response_to_dict(const llm::CompletionResponse& response);
// (request_hash, response as a Python value).
PyResult<PyRef> trace_pair_to_py(std::string_view request_hash, const sql::json::JsonValue& response);

// A new list of the converted items.
template <typename T, typename Convert>
PyResult<PyRef> py_list_of(const std::vector<T>& items, Convert&& convert) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = convert(items[i]);
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace roz::python
