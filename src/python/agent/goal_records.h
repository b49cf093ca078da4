// Goal, Task, Evidence, Hypothesis and Reflection: immutable Python value
// classes over the belief graph's records, with the status and kind words
// the graph methods share.
//
// Each instance holds its own copy of one record; nothing changes it after
// construction. Words are matched after ASCII lower-casing, and a refusal
// names the lower-cased word.
#pragma once

#include <string>
#include <string_view>

#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/graph_records.h"
#include "python/binding/arguments.h"
#include "python/binding/py_class.h"

namespace roz::python {

// The graph's hypothesis record: a candidate approach refining a goal.
struct Hypothesis {
  std::string summary;
  float confidence = 1.0f;
};

PyClass& goal_class();
PyClass& task_class();
PyClass& hypothesis_class();
PyClass& evidence_class();
PyClass& reflection_class();

PyResult<ai::TaskStatus> parse_task_status(std::string_view text);
PyResult<ai::GoalStatus> parse_goal_status(std::string_view text);
PyResult<ai::ArtifactKind> parse_verified_kind(std::string_view text);

// {"prompt", "acceptance_criteria", "constraints", "target"}.
PyResult<PyRef> goal_to_dict(const ai::Goal& goal);
PyResult<PyRef> goal_to_object(ai::Goal goal);
PyResult<PyRef> task_to_object(ai::Task task);

// The record of an instance of `cls` (a subclass counts), or TypeError
// noted with the argument's name.
template <typename T>
PyResult<const T*> record_argument(PyObject* object, PyClass& cls, const char* name) {
  if (!cls.is_instance(object)) {
    return std::unexpected(std::move(not_an_instance(object, cls.name())).with_note(
        std::string("while processing '") + name + "'"));
  }
  return &value_of<T>(object);
}

}  // namespace roz::python
