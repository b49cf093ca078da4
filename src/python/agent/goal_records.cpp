#include "python/agent/goal_records.h"

#include <cmath>

#include "python/agent/record_fields.h"
#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/repr_text.h"
#include "sql/types/ascii_text.h"

namespace roz::python {
namespace {

PyResult<std::vector<std::string>> optional_text_list(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return std::vector<std::string>{};
  return noted(to_string_list(object), name);
}

PyResult<std::optional<std::string>> optional_text(PyObject* object, const char* name) {
  if (object == nullptr || object == Py_None) return std::optional<std::string>{};
  auto text = noted(to_string(object), name);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// `confidence`, 1.0 when not given. It becomes both scores of the atom the
// graph writes, so a value that is not finite could never be stored.
PyResult<float> confidence_argument(PyObject* object) {
  if (object == nullptr) return 1.0f;
  auto confidence = noted(to_f32(object), "confidence");
  if (confidence && !std::isfinite(*confidence)) return fail(refused_value(object, "confidence", "must be finite"));
  return confidence;
}

PyResult<PyRef> goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{
      "Goal.__new__()", {{"prompt", true}}, {{"acceptance_criteria"}, {"constraints"}, {"target"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto prompt = noted(to_string((*a)[0]), "prompt");
  if (!prompt) return fail(std::move(prompt.error()));
  auto criteria = optional_text_list((*a)[1], "acceptance_criteria");
  if (!criteria) return fail(std::move(criteria.error()));
  auto constraints = optional_text_list((*a)[2], "constraints");
  if (!constraints) return fail(std::move(constraints.error()));
  auto target = optional_text((*a)[3], "target");
  if (!target) return fail(std::move(target.error()));
  return make_instance<ai::Goal>(type, ai::Goal{std::move(*prompt), std::move(*criteria), std::move(*constraints),
                                                std::move(*target)});
}

PyResult<PyRef> goal_repr(PyObject* self) {
  std::string text = "Goal(prompt=";
  append_quoted(text, value_of<ai::Goal>(self).prompt);
  text += ")";
  return make_str(text);
}

PyResult<PyRef> task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{
      "Task.__new__()", {{"description", true}}, {{"status"}, {"attempts"}, {"last_error"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto description = noted(to_string((*a)[0]), "description");
  if (!description) return fail(std::move(description.error()));
  std::string status_text = "pending";
  if ((*a)[1] != nullptr) {
    auto status = noted(to_string((*a)[1]), "status");
    if (!status) return fail(std::move(status.error()));
    status_text = std::move(*status);
  }
  std::uint32_t attempts = 0;
  if ((*a)[2] != nullptr) {
    auto n = to_count32((*a)[2], "attempts");
    if (!n) return fail(std::move(n.error()));
    attempts = *n;
  }
  auto last_error = optional_text((*a)[3], "last_error");
  if (!last_error) return fail(std::move(last_error.error()));
  auto status = parse_task_status(status_text);
  if (!status) return fail(std::move(status.error()));
  return make_instance<ai::Task>(type, ai::Task{std::move(*description), *status, attempts, std::move(*last_error)});
}

PyResult<PyRef> task_repr(PyObject* self) {
  const ai::Task& task = value_of<ai::Task>(self);
  std::string text = "Task(description=";
  append_quoted(text, task.description);
  text += ", status=";
  text += ai::task_status_name(task.status);
  text += ")";
  return make_str(text);
}

PyResult<PyRef> task_status_field(PyObject* self) {
  return make_str(ai::task_status_name(value_of<ai::Task>(self).status));
}

PyResult<PyRef> evidence_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Evidence.__new__()", {{"source", true}, {"content", true}}, {}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto source = noted(to_string((*a)[0]), "source");
  if (!source) return fail(std::move(source.error()));
  auto content = noted(to_string((*a)[1]), "content");
  if (!content) return fail(std::move(content.error()));
  return make_instance<ai::Evidence>(type, ai::Evidence{std::move(*source), std::move(*content)});
}

PyResult<PyRef> hypothesis_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Hypothesis.__new__()", {{"summary", true}, {"confidence"}}, {}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto summary = noted(to_string((*a)[0]), "summary");
  if (!summary) return fail(std::move(summary.error()));
  auto confidence = confidence_argument((*a)[1]);
  if (!confidence) return fail(std::move(confidence.error()));
  return make_instance<Hypothesis>(type, Hypothesis{std::move(*summary), *confidence});
}

PyResult<PyRef> reflection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Reflection.__new__()", {{"insight", true}, {"confidence"}}, {}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto insight = noted(to_string((*a)[0]), "insight");
  if (!insight) return fail(std::move(insight.error()));
  auto confidence = confidence_argument((*a)[1]);
  if (!confidence) return fail(std::move(confidence.error()));
  return make_instance<ai::Reflection>(type, ai::Reflection{std::move(*insight), *confidence});
}

PyGetSetDef goal_fields[] = {
    ROZ_FIELD("prompt", "The goal's prompt (str).", text_field<ai::Goal, &ai::Goal::prompt>),
    ROZ_FIELD("acceptance_criteria", "Acceptance criteria (list of str).",
              text_list_field<ai::Goal, &ai::Goal::acceptance_criteria>),
    ROZ_FIELD("constraints", "Constraints (list of str).", text_list_field<ai::Goal, &ai::Goal::constraints>),
    ROZ_FIELD("target", "The target (str), or None.", optional_text_field<ai::Goal, &ai::Goal::target>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef task_fields[] = {
    ROZ_FIELD("description", "What the task is to do (str).", text_field<ai::Task, &ai::Task::description>),
    ROZ_FIELD("status", "\"pending\", \"in_progress\", \"done\" or \"failed\".", task_status_field),
    ROZ_FIELD("attempts", "Attempts made (int).", int_field<ai::Task, std::uint32_t, &ai::Task::attempts>),
    ROZ_FIELD("last_error", "The last error (str), or None.", optional_text_field<ai::Task, &ai::Task::last_error>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef evidence_fields[] = {
    ROZ_FIELD("source", "Where the evidence came from (str).", text_field<ai::Evidence, &ai::Evidence::source>),
    ROZ_FIELD("content", "The evidence itself (str).", text_field<ai::Evidence, &ai::Evidence::content>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef hypothesis_fields[] = {
    ROZ_FIELD("summary", "The hypothesis (str).", text_field<Hypothesis, &Hypothesis::summary>),
    ROZ_FIELD("confidence", "Confidence from 0 to 1 (float).", float_field<Hypothesis, float, &Hypothesis::confidence>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef reflection_fields[] = {
    ROZ_FIELD("insight", "The insight (str).", text_field<ai::Reflection, &ai::Reflection::insight>),
    ROZ_FIELD("confidence", "Confidence from 0 to 1 (float).",
              float_field<ai::Reflection, float, &ai::Reflection::confidence>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass goal_type({
    .qualified_name = "builtins.Goal",
    .doc = "Goal(prompt, *, acceptance_criteria=None, constraints=None, target=None)\n--\n\nA crystallized goal: "
           "what \"done\" means plus the bounds to respect.",
    .basicsize = sizeof(Instance<ai::Goal>),
    .dealloc = dealloc_entry<&release_instance<ai::Goal>>,
    .constructor = new_entry<&goal_new>,
    .repr = repr_entry<&goal_repr>,
    .properties = goal_fields,
});

PyClass task_type({
    .qualified_name = "builtins.Task",
    .doc = "Task(description, *, status=\"pending\", attempts=0, last_error=None)\n--\n\nA subtask in the plan DAG.\n"
           "\n"
           "Raises:\n"
           "  ValueError: a negative `attempts` (\"attempts must not be negative, got\n"
           "    -1\"), or an unknown `status`.\n"
           "  OverflowError: `attempts` above 4294967295.\n"
           "  TypeError: an argument of the wrong type.",
    .basicsize = sizeof(Instance<ai::Task>),
    .dealloc = dealloc_entry<&release_instance<ai::Task>>,
    .constructor = new_entry<&task_new>,
    .repr = repr_entry<&task_repr>,
    .properties = task_fields,
});

PyClass hypothesis_type({
    .qualified_name = "builtins.Hypothesis",
    .doc = "Hypothesis(summary, confidence=1.0)\n--\n\nA candidate approach, not yet committed; `refines` a goal.\n"
           "\n"
           "Raises ValueError for a `confidence` that is not finite (\"confidence must\n"
           "be finite, got nan\").",
    .basicsize = sizeof(Instance<Hypothesis>),
    .dealloc = dealloc_entry<&release_instance<Hypothesis>>,
    .constructor = new_entry<&hypothesis_new>,
    .properties = hypothesis_fields,
});

PyClass evidence_type({
    .qualified_name = "builtins.Evidence",
    .doc = "Evidence(source, content)\n--\n\nAn observation or tool result, linked to what it was `derived_from`.",
    .basicsize = sizeof(Instance<ai::Evidence>),
    .dealloc = dealloc_entry<&release_instance<ai::Evidence>>,
    .constructor = new_entry<&evidence_new>,
    .properties = evidence_fields,
});

PyClass reflection_type({
    .qualified_name = "builtins.Reflection",
    .doc = "Reflection(insight, confidence=1.0)\n--\n\nA critique/insight note, linked to what it was `derived_from`.\n"
           "\n"
           "Raises ValueError for a `confidence` that is not finite (\"confidence must\n"
           "be finite, got nan\").",
    .basicsize = sizeof(Instance<ai::Reflection>),
    .dealloc = dealloc_entry<&release_instance<ai::Reflection>>,
    .constructor = new_entry<&reflection_new>,
    .properties = reflection_fields,
});

}  // namespace

PyClass& goal_class() { return goal_type; }
PyClass& task_class() { return task_type; }
PyClass& hypothesis_class() { return hypothesis_type; }
PyClass& evidence_class() { return evidence_type; }
PyClass& reflection_class() { return reflection_type; }

PyResult<ai::TaskStatus> parse_task_status(std::string_view text) {
  const std::string lowered = sql::ascii_lower(text);
  if (lowered == "pending") return ai::TaskStatus::Pending;
  if (lowered == "in_progress" || lowered == "inprogress") return ai::TaskStatus::InProgress;
  if (lowered == "done") return ai::TaskStatus::Done;
  if (lowered == "failed") return ai::TaskStatus::Failed;
  return fail(PyFailure::value_error("unknown task status '" + lowered + "' (pending|in_progress|done|failed)"));
}

PyResult<ai::GoalStatus> parse_goal_status(std::string_view text) {
  const std::string lowered = sql::ascii_lower(text);
  if (lowered == "active") return ai::GoalStatus::Active;
  if (lowered == "achieved") return ai::GoalStatus::Achieved;
  if (lowered == "abandoned") return ai::GoalStatus::Abandoned;
  return fail(PyFailure::value_error("unknown goal status '" + lowered + "' (active|achieved|abandoned)"));
}

PyResult<ai::ArtifactKind> parse_verified_kind(std::string_view text) {
  const std::string lowered = sql::ascii_lower(text);
  if (lowered == "construction") return ai::ArtifactKind::Construction;
  if (lowered == "lemma") return ai::ArtifactKind::Lemma;
  return fail(PyFailure::value_error("unknown verified kind '" + lowered + "' (construction|lemma)"));
}

PyResult<PyRef> goal_to_dict(const ai::Goal& goal) {
  auto dict = new_dict();
  if (!dict) return dict;
  auto criteria = py_str_list(goal.acceptance_criteria);
  if (!criteria) return criteria;
  auto constraints = py_str_list(goal.constraints);
  if (!constraints) return constraints;
  PyResult<void> r = dict_set_text(dict->get(), "prompt", goal.prompt);
  if (r) r = dict_set_object(dict->get(), "acceptance_criteria", std::move(*criteria));
  if (r) r = dict_set_object(dict->get(), "constraints", std::move(*constraints));
  if (r) r = goal.target ? dict_set_text(dict->get(), "target", *goal.target) : dict_set_none(dict->get(), "target");
  if (!r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> goal_to_object(ai::Goal goal) { return make_instance<ai::Goal>(goal_type.type(), std::move(goal)); }

PyResult<PyRef> task_to_object(ai::Task task) { return make_instance<ai::Task>(task_type.type(), std::move(task)); }

}  // namespace roz::python
