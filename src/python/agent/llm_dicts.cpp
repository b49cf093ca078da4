#include "python/agent/llm_dicts.h"

#include <cmath>
#include <utility>

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/sql/value_conversion.h"
#include "sql/types/ascii_text.h"

namespace roz::python {
namespace {

using llm::LlmMessage;

PyResult<std::string> item_text(PyObject* dict, const char* key, std::string fallback) {
  auto value = dict_item(dict, key);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr) return fallback;
  return to_string(*value);
}

PyResult<sql::json::JsonValue> item_json(PyObject* dict, const char* key) {
  auto value = dict_item(dict, key);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr) return sql::json::JsonValue::object();
  return py_to_json_value(*value);
}

PyResult<llm::ToolCall> tool_call_from_dict(PyObject* object) {
  auto dict = require_dict(object, "tool call");
  if (!dict) return fail(std::move(dict.error()));
  auto id = item_text(*dict, "id", "");
  if (!id) return fail(std::move(id.error()));
  auto name = dict_item(*dict, "name");
  if (!name) return fail(std::move(name.error()));
  if (*name == nullptr) return fail(PyFailure::value_error("tool call missing 'name'"));
  auto name_text = to_string(*name);
  if (!name_text) return fail(std::move(name_text.error()));
  auto arguments = item_json(*dict, "arguments");
  if (!arguments) return fail(std::move(arguments.error()));
  return llm::ToolCall{std::move(*id), std::move(*name_text), std::move(*arguments)};
}

PyResult<llm::ToolDef> tool_spec_from_dict(PyObject* object) {
  auto dict = require_dict(object, "tool spec");
  if (!dict) return fail(std::move(dict.error()));
  auto name = dict_item(*dict, "name");
  if (!name) return fail(std::move(name.error()));
  if (*name == nullptr) return fail(PyFailure::value_error("tool spec missing 'name'"));
  auto name_text = to_string(*name);
  if (!name_text) return fail(std::move(name_text.error()));
  auto description = item_text(*dict, "description", "");
  if (!description) return fail(std::move(description.error()));
  auto schema = item_json(*dict, "input_schema");
  if (!schema) return fail(std::move(schema.error()));
  return llm::ToolDef{std::move(*name_text), std::move(*description), std::move(*schema)};
}

PyResult<LlmMessage> message_from_dict(PyObject* object) {
  auto dict = require_dict(object, "message");
  if (!dict) return fail(std::move(dict.error()));
  auto role_item = dict_item(*dict, "role");
  if (!role_item) return fail(std::move(role_item.error()));
  if (*role_item == nullptr) return fail(PyFailure::value_error("message missing 'role'"));
  auto role = to_string(*role_item);
  if (!role) return fail(std::move(role.error()));
  if (*role == "user" || *role == "system") {
    auto content = read_content(*dict);
    if (!content) return fail(std::move(content.error()));
    if (*role == "user") return LlmMessage(llm::UserMessage{std::move(*content)});
    return LlmMessage(llm::SystemMessage{std::move(*content)});
  }
  if (*role == "assistant") {
    auto content = read_content(*dict);
    if (!content) return fail(std::move(content.error()));
    auto calls = tool_calls_from_dict(*dict);
    if (!calls) return fail(std::move(calls.error()));
    return LlmMessage(llm::AssistantMessage{std::move(*content), std::move(*calls)});
  }
  if (*role == "tool") {
    auto call_id = dict_item(*dict, "call_id");
    if (!call_id) return fail(std::move(call_id.error()));
    if (*call_id == nullptr) return fail(PyFailure::value_error("tool message requires 'call_id'"));
    auto call_id_text = to_string(*call_id);
    if (!call_id_text) return fail(std::move(call_id_text.error()));
    auto content = read_content(*dict);
    if (!content) return fail(std::move(content.error()));
    auto is_error = dict_item(*dict, "is_error");
    if (!is_error) return fail(std::move(is_error.error()));
    bool flag = false;
    if (*is_error != nullptr) {
      auto value = to_bool(*is_error);
      if (!value) return fail(std::move(value.error()));
      flag = *value;
    }
    return LlmMessage(llm::ToolMessage{std::move(*call_id_text), std::move(*content), flag});
  }
  return fail(PyFailure::value_error("unknown message role '" + *role + "' (system|user|assistant|tool)"));
}

template <typename T, typename Convert>
PyResult<std::vector<T>> items_of(PyObject* sequence, Convert&& convert) {
  auto items = to_sequence(sequence);
  if (!items) return fail(std::move(items.error()));
  std::vector<T> out;
  out.reserve(items->size());
  for (const PyRef& item : *items) {
    auto converted = convert(item.get());
    if (!converted) return fail(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// A present key runs `apply` on its value.
template <typename Apply>
PyResult<void> when_present(PyObject* dict, const char* key, Apply&& apply) {
  auto value = dict_item(dict, key);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr) return {};
  return apply(*value);
}

PyResult<PyRef> json_or_none(const std::optional<sql::json::JsonValue>& value) {
  if (!value) return PyRef::none();
  return json_value_to_py(*value);
}

std::optional<std::uint32_t> token_count(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value == nullptr || !PyLong_Check(value) || PyBool_Check(value)) return std::nullopt;
  const unsigned long long n = PyLong_AsUnsignedLongLong(value);
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

PyResult<PyObject*> require_dict(PyObject* object, const char* name) {
  if (!PyDict_Check(object)) return fail(PyFailure::value_error(std::string(name) + " must be a dict"));
  return object;
}

PyResult<PyObject*> dict_item(PyObject* dict, const char* key) {
  auto name = make_str(key);
  if (!name) return fail(std::move(name.error()));
  PyObject* value = PyDict_GetItemWithError(dict, name->get());
  if (value == nullptr && PyErr_Occurred() != nullptr) return fetch_failure();
  return value;
}

PyResult<std::string> read_content(PyObject* dict) { return item_text(dict, "content", ""); }

PyResult<std::vector<LlmMessage>> messages_from_list(PyObject* sequence) {
  return items_of<LlmMessage>(sequence, message_from_dict);
}

PyResult<std::vector<llm::ToolCall>> tool_calls_from_dict(PyObject* dict) {
  auto value = dict_item(dict, "tool_calls");
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr) return std::vector<llm::ToolCall>{};
  return items_of<llm::ToolCall>(*value, tool_call_from_dict);
}

PyResult<std::vector<llm::ToolDef>> tool_defs_from_list(PyObject* sequence) {
  return items_of<llm::ToolDef>(sequence, tool_spec_from_dict);
}

PyResult<llm::ToolChoice> parse_tool_choice(PyObject* object) {
  if (PyUnicode_Check(object)) {
    auto text = to_string(object);
    if (!text) return fail(std::move(text.error()));
    const std::string lowered = sql::ascii_lower(*text);
    if (lowered == "auto") return llm::ToolChoice::automatic();
    if (lowered == "any") return llm::ToolChoice::any();
    return fail(PyFailure::value_error("unknown tool_choice '" + lowered + "' (auto|any|{type:tool,name})"));
  }
  auto dict = require_dict(object, "tool_choice");
  if (!dict) return fail(std::move(dict.error()));
  auto name = dict_item(*dict, "name");
  if (!name) return fail(std::move(name.error()));
  if (*name == nullptr) return fail(PyFailure::value_error("tool_choice tool requires 'name'"));
  auto text = to_string(*name);
  if (!text) return fail(std::move(text.error()));
  return llm::ToolChoice::named(std::move(*text));
}

PyResult<llm::Effort> parse_effort(std::string_view text) {
  const std::string lowered = sql::ascii_lower(text);
  if (lowered == "low") return llm::Effort::Low;
  if (lowered == "med" || lowered == "medium") return llm::Effort::Medium;
  if (lowered == "high") return llm::Effort::High;
  if (lowered == "max") return llm::Effort::Max;
  return fail(PyFailure::value_error("unknown effort '" + lowered + "' (low|medium|high|max)"));
}

PyResult<llm::FinishReason> parse_finish_reason(std::string_view text) {
  using llm::FinishReason;
  const std::string lowered = sql::ascii_lower(text);
  if (lowered == "stop") return FinishReason::Stop;
  if (lowered == "length") return FinishReason::Length;
  if (lowered == "tool_use" || lowered == "tooluse") return FinishReason::ToolUse;
  if (lowered == "refusal") return FinishReason::Refusal;
  if (lowered == "content_filter" || lowered == "contentfilter") return FinishReason::ContentFilter;
  if (lowered == "error") return FinishReason::Error;
  return fail(PyFailure::value_error("unknown finish_reason '" + lowered +
                                     "' (stop|length|tool_use|refusal|content_filter|error)"));
}

PyResult<llm::CompletionRequest> request_from_dict(PyObject* object) {
  auto dict = require_dict(object, "request");
  if (!dict) return fail(std::move(dict.error()));
  llm::CompletionRequest request;
  auto messages = dict_item(*dict, "messages");
  if (!messages) return fail(std::move(messages.error()));
  if (*messages == nullptr) return fail(PyFailure::value_error("request missing 'messages'"));
  auto list = messages_from_list(*messages);
  if (!list) return fail(std::move(list.error()));
  request.messages = std::move(*list);

  PyObject* d = *dict;
  auto step = when_present(d, "tools", [&](PyObject* v) -> PyResult<void> {
    auto tools = tool_defs_from_list(v);
    if (!tools) return fail(std::move(tools.error()));
    request.tools = std::move(*tools);
    return {};
  });
  if (step) step = when_present(d, "tool_choice", [&](PyObject* v) -> PyResult<void> {
    auto choice = parse_tool_choice(v);
    if (!choice) return fail(std::move(choice.error()));
    request.tool_choice = std::move(*choice);
    return {};
  });
  if (step) step = when_present(d, "max_tokens", [&](PyObject* v) -> PyResult<void> {
    auto n = to_u32(v);
    if (!n) return fail(std::move(n.error()));
    request.max_tokens = *n;
    return {};
  });
  if (step) step = when_present(d, "temperature", [&](PyObject* v) -> PyResult<void> {
    auto t = to_f32(v);
    if (!t) return fail(std::move(t.error()));
    request.temperature = *t;
    return {};
  });
  if (step) step = when_present(d, "effort", [&](PyObject* v) -> PyResult<void> {
    auto text = to_string(v);
    if (!text) return fail(std::move(text.error()));
    auto effort = parse_effort(*text);
    if (!effort) return fail(std::move(effort.error()));
    request.effort = *effort;
    return {};
  });
  if (step) step = when_present(d, "output_schema", [&](PyObject* v) -> PyResult<void> {
    auto schema = py_to_json_value(v);
    if (!schema) return fail(std::move(schema.error()));
    request.output_schema = std::move(*schema);
    return {};
  });
  if (step) step = when_present(d, "stop", [&](PyObject* v) -> PyResult<void> {
    auto stop = to_string_list(v);
    if (!stop) return fail(std::move(stop.error()));
    request.stop = std::move(*stop);
    return {};
  });
  if (step) step = when_present(d, "seed", [&](PyObject* v) -> PyResult<void> {
    auto seed = to_u64(v);
    if (!seed) return fail(std::move(seed.error()));
    request.seed = *seed;
    return {};
  });
  if (!step) return fail(std::move(step.error()));
  return request;
}

std::optional<llm::TokenUsage> usage_from_py(PyObject* object) {
  if (!PyDict_Check(object)) return std::nullopt;
  auto input = token_count(object, "input_tokens");
  auto output = token_count(object, "output_tokens");
  if (!input || !output) return std::nullopt;
  llm::TokenUsage usage{*input, *output, std::nullopt};
  PyObject* cost = PyDict_GetItemString(object, "cost_usd");
  if (cost != nullptr && !PyBool_Check(cost)) {
    const double value = PyFloat_AsDouble(cost);
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
    } else if (std::isfinite(value) && !(value < 0.0)) {
      usage.cost_usd = value;
    }
  }
  return usage;
}

PyResult<PyRef> tool_call_to_dict(const llm::ToolCall& call) {
  auto dict = new_dict();
  if (!dict) return dict;
  auto arguments = json_value_to_py(call.arguments);
  if (!arguments) return arguments;
  if (auto r = dict_set_text(dict->get(), "id", call.id); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_text(dict->get(), "name", call.name); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_object(dict->get(), "arguments", std::move(*arguments)); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> tool_def_to_dict(const llm::ToolDef& tool) {
  auto dict = new_dict();
  if (!dict) return dict;
  auto schema = json_value_to_py(tool.input_schema);
  if (!schema) return schema;
  if (auto r = dict_set_text(dict->get(), "name", tool.name); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_text(dict->get(), "description", tool.description); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_object(dict->get(), "input_schema", std::move(*schema)); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> message_to_dict(const LlmMessage& message) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  PyResult<void> r;
  if (const auto* system = std::get_if<llm::SystemMessage>(&message)) {
    r = dict_set_text(d, "role", "system");
    if (r) r = dict_set_text(d, "content", system->text);
  } else if (const auto* user = std::get_if<llm::UserMessage>(&message)) {
    r = dict_set_text(d, "role", "user");
    if (r) r = dict_set_text(d, "content", user->text);
  } else if (const auto* assistant = std::get_if<llm::AssistantMessage>(&message)) {
    r = dict_set_text(d, "role", "assistant");
    if (r) r = dict_set_text(d, "content", assistant->content);
    if (r) {
      auto calls = py_list_of(assistant->tool_calls, tool_call_to_dict);
      if (!calls) return calls;
      r = dict_set_object(d, "tool_calls", std::move(*calls));
    }
  } else {
    const auto& tool = std::get<llm::ToolMessage>(message);
    r = dict_set_text(d, "role", "tool");
    if (r) r = dict_set_text(d, "call_id", tool.call_id);
    if (r) r = dict_set_text(d, "content", tool.content);
    if (r) r = dict_set_bool(d, "is_error", tool.is_error);
  }
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> request_to_dict(const llm::CompletionRequest& request, std::string_view model_id) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  auto messages = py_list_of(request.messages, message_to_dict);
  if (!messages) return messages;
  auto tools = py_list_of(request.tools, tool_def_to_dict);
  if (!tools) return tools;
  PyRef choice;
  switch (request.tool_choice.mode) {
    case llm::ToolChoice::Mode::Auto:
    case llm::ToolChoice::Mode::Any: {
      auto text = make_str(request.tool_choice.mode == llm::ToolChoice::Mode::Auto ? "auto" : "any");
      if (!text) return text;
      choice = std::move(*text);
      break;
    }
    case llm::ToolChoice::Mode::Named: {
      auto named = new_dict();
      if (!named) return named;
      if (auto r = dict_set_text(named->get(), "type", "tool"); !r) return fail(std::move(r.error()));
      if (auto r = dict_set_text(named->get(), "name", request.tool_choice.name); !r) return fail(std::move(r.error()));
      choice = std::move(*named);
      break;
    }
  }
  auto schema = json_or_none(request.output_schema);
  if (!schema) return schema;
  auto stop = py_str_list(request.stop);
  if (!stop) return stop;

  PyResult<void> r = dict_set_object(d, "messages", std::move(*messages));
  if (r) r = dict_set_object(d, "tools", std::move(*tools));
  if (r) r = dict_set_object(d, "tool_choice", std::move(choice));
  if (r) r = dict_set_int(d, "max_tokens", request.max_tokens);
  if (r) r = request.temperature ? dict_set_float(d, "temperature", *request.temperature) : dict_set_none(d, "temperature");
  if (r) r = request.effort ? dict_set_text(d, "effort", llm::effort_text(*request.effort)) : dict_set_none(d, "effort");
  if (r) r = dict_set_object(d, "output_schema", std::move(*schema));
  if (r) r = dict_set_object(d, "stop", std::move(*stop));
  if (r) r = dict_set_int(d, "seed", request.seed);
  if (r) r = dict_set_text(d, "model_id", model_id);
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> response_to_dict(const llm::CompletionResponse& response) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  auto calls = py_list_of(response.tool_calls, tool_call_to_dict);
  if (!calls) return calls;
  PyRef usage = PyRef::none();
  if (response.usage) {
    auto made = new_dict();
    if (!made) return made;
    PyResult<void> u = dict_set_int(made->get(), "input_tokens", response.usage->input_tokens);
    if (u) u = dict_set_int(made->get(), "output_tokens", response.usage->output_tokens);
    if (u) u = response.usage->cost_usd ? dict_set_float(made->get(), "cost_usd", *response.usage->cost_usd)
                                        : dict_set_none(made->get(), "cost_usd");
    if (!u) return fail(std::move(u.error()));
    usage = std::move(*made);
  }
  PyResult<void> r = dict_set_text(d, "content", response.content);
  if (r) r = dict_set_object(d, "tool_calls", std::move(*calls));
  if (r) r = dict_set_object(d, "usage", std::move(usage));
  if (r) r = dict_set_text(d, "finish_reason", llm::finish_reason_text(response.finish_reason));
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> trace_pair_to_py(std::string_view request_hash, const sql::json::JsonValue& response) {
  auto hash = make_str(request_hash);
  if (!hash) return hash;
  auto value = json_value_to_py(response);
  if (!value) return value;
  return checked(PyTuple_Pack(2, hash->get(), value->get()));
}

}  // namespace roz::python
