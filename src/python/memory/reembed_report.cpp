#include "python/memory/reembed_report.h"

#include <string>
#include <utility>

#include "python/binding/dict_helpers.h"
#include "python/binding/repr_text.h"

namespace roz::python {
namespace {

using Report = mem::ReembedReport;

const Report& report(PyObject* self) { return value_of<Report>(self); }

PyResult<PyRef> migrated_getter(PyObject* self) { return py_uint(report(self).atoms_migrated); }
PyResult<PyRef> model_id_getter(PyObject* self) { return make_str(report(self).model_id); }
PyResult<PyRef> ann_rebuilt_getter(PyObject* self) { return PyRef::boolean(report(self).ann_rebuilt); }
PyResult<PyRef> rewoven_getter(PyObject* self) { return py_uint(report(self).similarity_edges_rewoven); }
PyResult<PyRef> cleared_getter(PyObject* self) { return py_uint(report(self).similarity_edges_cleared); }

PyResult<PyRef> report_repr(PyObject* self) {
  const Report& r = report(self);
  std::string out = "ReembedReport(atoms_migrated=" + std::to_string(r.atoms_migrated) + ", model_id=";
  append_quoted(out, r.model_id);
  out += ", ann_rebuilt=";
  out += flag_text(r.ann_rebuilt);
  out += ", similarity_edges_rewoven=" + std::to_string(r.similarity_edges_rewoven) +
         ", similarity_edges_cleared=" + std::to_string(r.similarity_edges_cleared) + ")";
  return make_str(out);
}

PyGetSetDef properties[] = {
    {"atoms_migrated", getter_entry<&migrated_getter>, nullptr, "Atoms given new vectors (int).", nullptr},
    {"model_id", getter_entry<&model_id_getter>, nullptr, "The region's model id now (str).", nullptr},
    {"ann_rebuilt", getter_entry<&ann_rebuilt_getter>, nullptr, "Whether the ANN index was rebuilt (bool).", nullptr},
    {"similarity_edges_rewoven", getter_entry<&rewoven_getter>, nullptr, "similar_to edges made again (int).", nullptr},
    {"similarity_edges_cleared", getter_entry<&cleared_getter>, nullptr, "similar_to edges removed (int).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.ReembedReport",
    .doc = "Report from `Memory.reembed_region`: what the migration did, and did not do.",
    .basicsize = sizeof(Instance<Report>),
    .dealloc = dealloc_entry<&release_instance<Report>>,
    .repr = repr_entry<&report_repr>,
    .properties = properties,
});

}  // namespace

PyClass& reembed_report_class() { return the_class; }

PyResult<PyRef> make_reembed_report(mem::ReembedReport report) {
  return make_instance<Report>(the_class.type(), std::move(report));
}

}  // namespace roz::python
