#include "python/memory/remember_outcome.h"

#include <string>

#include "python/binding/dict_helpers.h"
#include "python/binding/repr_text.h"

namespace roz::python {
namespace {

const mem::RememberOutcome& outcome(PyObject* self) { return value_of<mem::RememberOutcome>(self); }

PyResult<PyRef> id_getter(PyObject* self) { return py_int(outcome(self).id); }
PyResult<PyRef> inserted_getter(PyObject* self) { return PyRef::boolean(outcome(self).inserted); }

PyResult<PyRef> outcome_repr(PyObject* self) {
  const mem::RememberOutcome& o = outcome(self);
  return make_str("RememberOutcome(id=" + std::to_string(o.id) + ", inserted=" + std::string(flag_text(o.inserted)) +
                  ")");
}

PyGetSetDef properties[] = {
    {"id", getter_entry<&id_getter>, nullptr, "The atom id (int).", nullptr},
    {"inserted", getter_entry<&inserted_getter>, nullptr, "True when stored now, False for an exact retry (bool).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.RememberOutcome",
    .doc = "The stable result of an idempotent remember operation.",
    .basicsize = sizeof(Instance<mem::RememberOutcome>),
    .dealloc = dealloc_entry<&release_instance<mem::RememberOutcome>>,
    .repr = repr_entry<&outcome_repr>,
    .properties = properties,
});

}  // namespace

PyClass& remember_outcome_class() { return the_class; }

PyResult<PyRef> make_remember_outcome(mem::RememberOutcome outcome) {
  return make_instance<mem::RememberOutcome>(the_class.type(), outcome);
}

PyResult<PyRef> remember_outcome_list(std::span<const mem::RememberOutcome> outcomes) {
  return py_list(outcomes, make_remember_outcome);
}

}  // namespace roz::python
