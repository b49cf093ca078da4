#include "python/agent/llm_bridge.h"

#include <utility>

#include "llm/token_estimate.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/callback_escape.h"
#include "python/binding/gil.h"

namespace roz::python {
namespace {

using llm::CompletionResponse;
using llm::LlmClientError;

class PyLlmBridge final : public llm::LlmClient {
 public:
  PyLlmBridge(std::string model_id, PyObject* object) : model_id_(std::move(model_id)), object_(object) {
    Py_INCREF(object_);
  }
  ~PyLlmBridge() override { release_ref(object_); }
  PyLlmBridge(const PyLlmBridge&) = delete;
  PyLlmBridge& operator=(const PyLlmBridge&) = delete;

  std::expected<CompletionResponse, LlmClientError> complete(const llm::CompletionRequest& request) const override {
    return with_lock([&]() -> std::expected<CompletionResponse, LlmClientError> {
      auto response = call(request);
      if (!response) return std::unexpected(LlmClientError::backend(callback_failure_text(std::move(response.error()))));
      return std::move(*response);
    });
  }
  std::string_view model_id() const override { return model_id_; }
  llm::ClientDescriptor describe() const override { return llm::ClientDescriptor::in_process(); }
  bool supports_structured_output() const override { return false; }
  std::uint64_t count_tokens(std::span<const llm::LlmMessage> messages) const override {
    return with_lock([&] {
      auto counted = python_count(messages);
      if (counted) return *counted;
      if (PyErr_Occurred() != nullptr) {
        PyFailure failure = PyFailure::fetch();
        CallbackEscape::keep(failure);
      }
      return llm::estimate_tokens(messages);
    });
  }

 private:
  PyResult<CompletionResponse> call(const llm::CompletionRequest& request) const;
  std::optional<std::uint64_t> python_count(std::span<const llm::LlmMessage> messages) const;

  std::string model_id_;
  PyObject* object_;
};

PyResult<CompletionResponse> PyLlmBridge::call(const llm::CompletionRequest& request) const {
  auto dict = request_to_dict(request, model_id_);
  if (!dict) return fail(std::move(dict.error()));
  auto returned = checked(PyObject_CallMethod(object_, "complete", "O", dict->get()));
  if (!returned) return fail(std::move(returned.error()));
  CompletionResponse response;
  if (PyUnicode_Check(returned->get())) {
    const char* text = PyUnicode_AsUTF8(returned->get());
    if (text == nullptr) return fetch_failure();
    response.content = text;
    return response;
  }
  auto result = require_dict(returned->get(), "complete() result (str or dict)");
  if (!result) return fail(std::move(result.error()));
  auto content = read_content(*result);
  if (!content) return fail(std::move(content.error()));
  response.content = std::move(*content);
  auto calls = tool_calls_from_dict(*result);
  if (!calls) return fail(std::move(calls.error()));
  response.tool_calls = std::move(*calls);
  auto usage = dict_item(*result, "usage");
  if (!usage) return fail(std::move(usage.error()));
  if (*usage != nullptr) response.usage = usage_from_py(*usage);
  auto finish = dict_item(*result, "finish_reason");
  if (!finish) return fail(std::move(finish.error()));
  if (*finish != nullptr) {
    if (!PyUnicode_Check(*finish)) return fail(PyFailure::type_error("finish_reason must be a str"));
    const char* text = PyUnicode_AsUTF8(*finish);
    if (text == nullptr) return fetch_failure();
    auto reason = parse_finish_reason(text);
    if (!reason) return fail(std::move(reason.error()));
    response.finish_reason = *reason;
  } else {
    response.finish_reason = response.tool_calls.empty() ? llm::FinishReason::Stop : llm::FinishReason::ToolUse;
  }
  return response;
}

// None when anything fails; the caller clears the error and estimates.
std::optional<std::uint64_t> PyLlmBridge::python_count(std::span<const llm::LlmMessage> messages) const {
  PyRef method = PyRef::steal(PyObject_GetAttrString(object_, "count_tokens"));
  if (!method || method.get() == Py_None) return std::nullopt;
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  if (!list) return std::nullopt;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto item = message_to_dict(messages[i]);
    if (!item) return std::nullopt;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  PyRef result = PyRef::steal(PyObject_CallOneArg(method.get(), list->get()));
  if (!result) return std::nullopt;
  PyRef index = PyRef::steal(PyNumber_Index(result.get()));
  if (!index) return std::nullopt;
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (PyErr_Occurred() != nullptr) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

std::shared_ptr<llm::LlmClient> make_llm_bridge(std::string model_id, PyObject* object) {
  return std::make_shared<PyLlmBridge>(std::move(model_id), object);
}

}  // namespace roz::python
