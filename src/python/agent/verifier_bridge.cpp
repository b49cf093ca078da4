#include "python/agent/verifier_bridge.h"

#include <optional>
#include <string>

#include "python/agent/goal_records.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/arguments.h"
#include "python/binding/callback_escape.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"

namespace roz::python {
namespace {

using ai::VerifierError;

// The attribute, or null when looking it up fails or gives None.
PyRef optional_member(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    PyErr_Clear();
    return {};
  }
  if (value.get() == Py_None) return {};
  return value;
}

PyResult<std::string> optional_text_item(PyObject* dict, const char* key) {
  auto value = dict_item(dict, key);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr) return std::string();
  return to_string(*value);
}

PyResult<bool> required_flag(PyObject* dict, const char* key, const char* missing) {
  auto value = dict_item(dict, key);
  if (!value) return fail(std::move(value.error()));
  if (*value == nullptr) return fail(PyFailure::value_error(missing));
  return to_bool(*value);
}

PyResult<ai::Judgement> verdict_from_py(PyObject* result) {
  if (PyBool_Check(result) || is_numpy_bool(result)) {
    auto flag = to_bool(result);
    if (!flag) return fail(std::move(flag.error()));
    return ai::Judgement{*flag, {}};
  }
  if (!PyDict_Check(result)) {
    return fail(PyFailure::value_error("verify() must return a bool or {satisfied, reason}"));
  }
  auto satisfied = required_flag(result, "satisfied", "verify() result missing 'satisfied'");
  if (!satisfied) return fail(std::move(satisfied.error()));
  auto reason = optional_text_item(result, "reason");
  if (!reason) return fail(std::move(reason.error()));
  return ai::Judgement{*satisfied, std::move(*reason)};
}

PyResult<ai::ScoreVerdict> score_from_py(PyObject* result) {
  if (!PyDict_Check(result)) {
    return fail(PyFailure::value_error("score() must return {satisfied, score, reason?, cell?, terminal?}"));
  }
  ai::ScoreVerdict verdict;
  auto satisfied = required_flag(result, "satisfied", "score() result missing 'satisfied'");
  if (!satisfied) return fail(std::move(satisfied.error()));
  verdict.satisfied = *satisfied;
  auto score = dict_item(result, "score");
  if (!score) return fail(std::move(score.error()));
  if (*score == nullptr) return fail(PyFailure::value_error("score() result missing 'score'"));
  auto number = to_f64(*score);
  if (!number) return fail(std::move(number.error()));
  verdict.score = *number;
  auto reason = optional_text_item(result, "reason");
  if (!reason) return fail(std::move(reason.error()));
  verdict.reason = std::move(*reason);
  auto cell = optional_text_item(result, "cell");
  if (!cell) return fail(std::move(cell.error()));
  verdict.cell = std::move(*cell);
  auto terminal = dict_item(result, "terminal");
  if (!terminal) return fail(std::move(terminal.error()));
  if (*terminal != nullptr) {
    auto flag = to_bool(*terminal);
    if (!flag) return fail(std::move(flag.error()));
    verdict.terminal = *flag;
  }
  return verdict;
}

class PyVerifierBridge final : public ai::Verifier {
 public:
  PyVerifierBridge(std::optional<ai::Attestation> attestation, PyObject* object)
      : attestation_(std::move(attestation)), object_(object) {
    Py_INCREF(object_);
  }
  ~PyVerifierBridge() override { release_ref(object_); }
  PyVerifierBridge(const PyVerifierBridge&) = delete;
  PyVerifierBridge& operator=(const PyVerifierBridge&) = delete;

  ai::VerifierResult<ai::Judgement> verify(const ai::CheckRequest& request) const override {
    return with_lock([&] { return settled(judge(request)); });
  }
  ai::VerifierResult<ai::ScoreVerdict> score(const ai::CheckRequest& request) const override {
    return with_lock([&] { return settled(rank(request)); });
  }
  std::optional<ai::Attestation> attestation() const override { return attestation_; }
  ai::VerifierResult<bool> cross_check(const ai::CheckRequest& request) const override {
    return with_lock([&] { return settled(cross(request)); });
  }

 private:
  template <typename T>
  static ai::VerifierResult<T> settled(PyResult<T> result) {
    if (!result) return std::unexpected(VerifierError{callback_failure_text(std::move(result.error()))});
    return std::move(*result);
  }

  PyResult<PyRef> call_with_check(PyObject* method, const ai::CheckRequest& request) const {
    auto dict = check_request_to_dict(request);
    if (!dict) return dict;
    return checked(PyObject_CallOneArg(method, dict->get()));
  }

  PyResult<ai::Judgement> judge(const ai::CheckRequest& request) const {
    auto method = get_attr(object_, "verify");
    if (!method) return fail(std::move(method.error()));
    auto result = call_with_check(method->get(), request);
    if (!result) return fail(std::move(result.error()));
    return verdict_from_py(result->get());
  }

  PyResult<ai::ScoreVerdict> rank(const ai::CheckRequest& request) const {
    PyRef method = optional_member(object_, "score");
    if (!method) {
      auto verdict = judge(request);
      if (!verdict) return fail(std::move(verdict.error()));
      return ai::ScoreVerdict{verdict->satisfied, verdict->satisfied ? 1.0 : 0.0, std::move(verdict->reason), {}, false};
    }
    auto result = call_with_check(method.get(), request);
    if (!result) return fail(std::move(result.error()));
    return score_from_py(result->get());
  }

  PyResult<bool> cross(const ai::CheckRequest& request) const {
    PyRef method = optional_member(object_, "cross_check");
    if (!method) return true;
    auto result = call_with_check(method.get(), request);
    if (!result) return fail(std::move(result.error()));
    return to_bool(result->get());
  }

  std::optional<ai::Attestation> attestation_;
  PyObject* object_;
};

}  // namespace

PyResult<PyRef> check_request_to_dict(const ai::CheckRequest& request) {
  auto goal = goal_to_dict(request.goal);
  if (!goal) return goal;
  auto calls = checked(PyList_New(static_cast<Py_ssize_t>(request.tool_calls.size())));
  if (!calls) return calls;
  for (std::size_t i = 0; i < request.tool_calls.size(); ++i) {
    auto call = tool_call_to_dict(request.tool_calls[i]);
    if (!call) return call;
    PyList_SET_ITEM(calls->get(), static_cast<Py_ssize_t>(i), call->release());
  }
  auto evidence = checked(PyList_New(static_cast<Py_ssize_t>(request.evidence.size())));
  if (!evidence) return evidence;
  for (std::size_t i = 0; i < request.evidence.size(); ++i) {
    auto source = make_str(request.evidence[i].source);
    if (!source) return source;
    auto content = make_str(request.evidence[i].content);
    if (!content) return content;
    auto pair = checked(PyTuple_Pack(2, source->get(), content->get()));
    if (!pair) return pair;
    PyList_SET_ITEM(evidence->get(), static_cast<Py_ssize_t>(i), pair->release());
  }
  auto dict = new_dict();
  if (!dict) return dict;
  PyResult<void> r = dict_set_text(dict->get(), "kind", ai::check_kind_name(request.kind));
  if (r) r = dict_set_object(dict->get(), "goal", std::move(*goal));
  if (r) r = dict_set_object(dict->get(), "tool_calls", std::move(*calls));
  if (r) r = dict_set_object(dict->get(), "evidence", std::move(*evidence));
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<std::shared_ptr<const ai::Verifier>> verifier_from_py(PyObject* object) {
  // Refused here: without it every later run with acceptance criteria
  // would end incomplete with no reason given.
  if (auto r = require_callable_attr(object, "verify", "verifier must provide a callable verify(request) method"); !r) {
    return fail(std::move(r.error()));
  }
  std::optional<ai::Attestation> attestation;
  PyRef id = optional_member(object, "checker_id");
  PyRef version = id ? optional_member(object, "checker_version") : PyRef();
  if (id && version) {
    auto id_text = to_string(id.get());
    if (!id_text) return fail(std::move(id_text.error()));
    auto version_text = to_string(version.get());
    if (!version_text) return fail(std::move(version_text.error()));
    attestation = ai::Attestation{std::move(*id_text), std::move(*version_text)};
  }
  return std::shared_ptr<const ai::Verifier>(std::make_shared<PyVerifierBridge>(std::move(attestation), object));
}

}  // namespace roz::python
