#include "python/agent/proposer.h"

#include "python/agent/goal_records.h"
#include "python/agent/llm_dicts.h"
#include "python/binding/arguments.h"
#include "python/binding/callback_escape.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/agent_error_mapping.h"
#include "python/errors/exception_classes.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

PyResult<PyRef> proposer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"LlmProposer.__new__()",
                                   {},
                                   {{"temperature"}, {"max_tokens"}, {"artifact_schema"}, {"plain_json"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  ai::LlmProposer::Settings settings;
  if ((*a)[0] != nullptr) {
    auto t = noted(to_f32((*a)[0]), "temperature");
    if (!t) return fail(std::move(t.error()));
    settings.temperature = *t;
  }
  if (a->present(1)) {
    auto n = to_count32((*a)[1], "max_tokens");
    if (!n) return fail(std::move(n.error()));
    settings.max_tokens = *n;
  }
  if ((*a)[3] != nullptr) {
    auto flag = noted(to_bool((*a)[3]), "plain_json");
    if (!flag) return fail(std::move(flag.error()));
    settings.plain_json = *flag;
  }
  if (a->present(2)) {
    auto schema = py_to_json_value((*a)[2]);
    if (!schema) return fail(std::move(schema.error()));
    settings.artifact_schema = std::move(*schema);
  }
  return make_instance<LlmProposerValue>(type, LlmProposerValue{std::move(settings)});
}

PyClass proposer_type({
    .qualified_name = "builtins.LlmProposer",
    .doc = "LlmProposer(*, temperature=0.9, max_tokens=None, artifact_schema=None, plain_json=False)\n--\n\nThe "
           "built-in LLM proposal operator for discovery: it asks the agent's LLM for\ncandidate artifacts. Configure "
           "sampling and the artifact JSON schema.\n"
           "\n"
           "Raises:\n"
           "  ValueError: a negative `max_tokens` (\"max_tokens must not be negative,\n"
           "    got -1\").\n"
           "  OverflowError: `max_tokens` above 4294967295.\n"
           "  TypeError: an argument of the wrong type.",
    .basicsize = sizeof(Instance<LlmProposerValue>),
    .dealloc = dealloc_entry<&release_instance<LlmProposerValue>>,
    .constructor = new_entry<&proposer_new>,
});

PyResult<PyRef> complete_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Completer.complete()", {{"request", true}}, {}};
  CompleterValue& completer = value_of<CompleterValue>(self);
  if (completer.thread != current_thread_id()) {
    return fail(PyFailure::runtime_error("Completer is bound to the thread that runs propose()"));
  }
  auto hold = instance_of<CompleterValue>(self)->borrow.exclusive();
  if (!hold) return fail(std::move(hold.error()));
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (!completer.channel) {
    return fail(pyerr_from_class(ErrorClass::Programming,
                                 "completer is valid only during propose(); it cannot be used afterward"));
  }
  auto request = request_from_dict((*a)[0]);
  if (!request) return fail(std::move(request.error()));
  auto response = completer.channel->complete(*request);
  if (!response) {
    if (const auto* error = std::get_if<llm::LlmClientError>(&response.error())) return fail(llm_error_to_pyerr(*error));
    return fail(pyerr_from_class(ErrorClass::Agent, "proposal operator failed: " +
                                                        std::get<ai::MeteredStop>(response.error()).message));
  }
  return response_to_dict(*response);
}

PyMethodDef completer_methods[] = {
    {"complete", method_cast(call_entry<&complete_method>), METH_FASTCALL | METH_KEYWORDS,
     "complete($self, request)\n--\n\nRun one completion on the agent's LLM, metered against the run's budget.\n"
     "`request` is a dict (messages/tools/...) as `LlmClient.complete` takes;\n"
     "returns the response dict (content/tool_calls/usage/finish_reason).\n"
     "\n"
     "Raises:\n"
     "  AgentError: the call failed or the budget stopped it (\"proposal operator\n"
     "    failed: ...\").\n"
     "  ProgrammingError: the handle is used after its `propose` call ended.\n"
     "  RuntimeError: a call from another thread than the one running `propose`.\n"
     "  TypeError or ValueError: a `request` that is not a dict of the expected\n"
     "    fields."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass completer_type({
    .qualified_name = "builtins.Completer",
    .doc = "LLM channel for a Python proposal operator; valid only during one `propose`\ncall. The bridge clears it "
           "after, so a stashed handle raises ProgrammingError (no\nuntracked calls).",
    .basicsize = sizeof(Instance<CompleterValue>),
    .dealloc = dealloc_entry<&release_instance<CompleterValue>>,
    .methods = completer_methods,
});

PyResult<PyRef> context_dict(const ai::ProposalContext& context) {
  auto goal = goal_to_dict(context.goal.goal);
  if (!goal) return goal;
  auto elites = checked(PyList_New(static_cast<Py_ssize_t>(context.elites.size())));
  if (!elites) return elites;
  for (std::size_t i = 0; i < context.elites.size(); ++i) {
    const ai::Elite& elite = context.elites[i];
    auto artifact = json_value_to_py(elite.artifact);
    if (!artifact) return artifact;
    auto dict = new_dict();
    if (!dict) return dict;
    PyResult<void> r = dict_set_int(dict->get(), "atom", static_cast<std::int64_t>(elite.atom));
    if (r) r = dict_set_object(dict->get(), "artifact", std::move(*artifact));
    if (r) r = dict_set_float(dict->get(), "score", elite.score);
    if (!r) return fail(std::move(r.error()));
    PyList_SET_ITEM(elites->get(), static_cast<Py_ssize_t>(i), dict->release());
  }
  auto dict = new_dict();
  if (!dict) return dict;
  PyResult<void> r = dict_set_object(dict->get(), "goal", std::move(*goal));
  if (r) r = dict_set_object(dict->get(), "elites", std::move(*elites));
  if (r) r = dict_set_text(dict->get(), "system", context.system.text);
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<std::vector<ai::Candidate>> candidates_of(PyObject* result) {
  if (PyUnicode_Check(result) || !PySequence_Check(result) || PyDict_Check(result)) {
    return fail(PyFailure::value_error("propose() must return a list of candidate artifacts"));
  }
  auto items = to_sequence(result);
  if (!items) return fail(std::move(items.error()));
  std::vector<ai::Candidate> candidates;
  for (const PyRef& item : *items) {
    auto json = py_to_json_value(item.get());
    if (!json) return fail(std::move(json.error()));
    candidates.push_back(ai::Candidate{std::move(*json), "python-proposed"});
  }
  return candidates;
}

class PyProposerBridge final : public ai::ProposalOperator {
 public:
  explicit PyProposerBridge(PyObject* object) : object_(object) { Py_INCREF(object_); }
  ~PyProposerBridge() override { release_ref(object_); }
  PyProposerBridge(const PyProposerBridge&) = delete;
  PyProposerBridge& operator=(const PyProposerBridge&) = delete;

  ai::ProposalResult propose(const ai::ProposalContext& context, ai::MeteredCompletion completer) const override {
    return with_lock([&]() -> ai::ProposalResult {
      auto candidates = round(context, std::move(completer));
      if (!candidates) return std::unexpected(ai::ProposalError::operator_failed(callback_failure_text(std::move(candidates.error()))));
      return std::move(*candidates);
    });
  }
  ai::ProposalResult repair(const ai::ProposalContext&, const ai::RejectedCandidate&,
                            ai::MeteredCompletion) const override {
    return std::vector<ai::Candidate>{};
  }

 private:
  PyResult<std::vector<ai::Candidate>> round(const ai::ProposalContext& context, ai::MeteredCompletion channel) const {
    auto ctx = context_dict(context);
    if (!ctx) return fail(std::move(ctx.error()));
    auto completer = make_instance<CompleterValue>(completer_type.type(),
                                                   CompleterValue{std::move(channel), current_thread_id()});
    if (!completer) return fail(std::move(completer.error()));
    PyRef result = PyRef::steal(PyObject_CallMethod(object_, "propose", "OO", ctx->get(), completer->get()));
    std::optional<PyFailure> raised;
    if (!result) raised.emplace(PyFailure::fetch());
    value_of<CompleterValue>(completer->get()).channel.reset();
    if (raised) return fail(std::move(*raised));
    return candidates_of(result.get());
  }

  PyObject* object_;
};

}  // namespace

PyClass& llm_proposer_class() { return proposer_type; }
PyClass& completer_class() { return completer_type; }

PyResult<std::shared_ptr<const ai::ProposalOperator>> proposal_operator_from_py(PyObject* object) {
  if (proposer_type.is_instance(object)) {
    ai::LlmProposer::Settings settings = value_of<LlmProposerValue>(object).settings;
    if (!settings.artifact_schema) {
      settings.artifact_schema =
          sql::json::JsonValue::object(sql::json::JsonObject::from_members({{"type", sql::json::JsonValue::string("object")}}));
    }
    return std::shared_ptr<const ai::ProposalOperator>(std::make_shared<const ai::LlmProposer>(std::move(settings)));
  }
  if (auto r = require_callable_attr(object, "propose",
                                     "proposer must be an LlmProposer or provide a callable propose(context, completer) "
                                     "method");
      !r) {
    return fail(std::move(r.error()));
  }
  return std::shared_ptr<const ai::ProposalOperator>(std::make_shared<const PyProposerBridge>(object));
}

}  // namespace roz::python
