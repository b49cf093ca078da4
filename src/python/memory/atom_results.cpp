#include "python/memory/atom_results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "python/binding/dict_helpers.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

const mem::AtomHit& hit(PyObject* self) { return value_of<mem::AtomHit>(self); }

PyResult<PyRef> optional_float(std::optional<float> value) {
  if (!value) return PyRef::none();
  return checked(PyFloat_FromDouble(*value));
}

PyResult<PyRef> id_getter(PyObject* self) { return py_int(hit(self).id); }
PyResult<PyRef> kind_getter(PyObject* self) { return make_str(hit(self).kind); }
PyResult<PyRef> text_getter(PyObject* self) { return make_str(hit(self).text); }
PyResult<PyRef> importance_getter(PyObject* self) { return checked(PyFloat_FromDouble(hit(self).importance)); }
PyResult<PyRef> confidence_getter(PyObject* self) { return checked(PyFloat_FromDouble(hit(self).confidence)); }
PyResult<PyRef> relevance_getter(PyObject* self) { return optional_float(hit(self).relevance); }
PyResult<PyRef> distance_getter(PyObject* self) { return optional_float(hit(self).distance); }
PyResult<PyRef> graph_depth_getter(PyObject* self) {
  if (!hit(self).graph_depth) return PyRef::none();
  return py_uint(*hit(self).graph_depth);
}
PyResult<PyRef> created_at_getter(PyObject* self) { return py_int(hit(self).created_at); }
PyResult<PyRef> expires_at_getter(PyObject* self) {
  if (!hit(self).expires_at) return PyRef::none();
  return py_int(*hit(self).expires_at);
}
PyResult<PyRef> immutable_getter(PyObject* self) { return PyRef::boolean(hit(self).immutable); }
PyResult<PyRef> payload_getter(PyObject* self) { return json_value_to_py(hit(self).payload); }

PyResult<PyRef> hit_repr(PyObject* self) {
  const mem::AtomHit& h = hit(self);
  char importance[64];
  std::snprintf(importance, sizeof importance, "%.4f", static_cast<double>(h.importance));
  std::string out = "AtomHit(id=" + std::to_string(h.id) + ", kind=" + h.kind + ", importance=" + importance +
                    ", relevance=";
  out += h.relevance ? "Some(" + shortest_f32_text(*h.relevance) + ")" : std::string("None");
  out += ")";
  return make_str(out);
}

PyGetSetDef properties[] = {
    {"id", getter_entry<&id_getter>, nullptr, "The atom id (int).", nullptr},
    {"kind", getter_entry<&kind_getter>, nullptr, "The atom's kind (str).", nullptr},
    {"text", getter_entry<&text_getter>, nullptr, "The atom's text (str).", nullptr},
    {"importance", getter_entry<&importance_getter>, nullptr, "Its importance (float).", nullptr},
    {"confidence", getter_entry<&confidence_getter>, nullptr, "Its confidence, 0 to 1 (float).", nullptr},
    {"relevance", getter_entry<&relevance_getter>, nullptr,
     "The fused relevance score of a recall (float); None for fetched atoms.", nullptr},
    {"distance", getter_entry<&distance_getter>, nullptr,
     "The vector distance of a recall (float); None for fetched atoms.", nullptr},
    {"graph_depth", getter_entry<&graph_depth_getter>, nullptr,
     "The graph-expansion depth at which a recall reached the atom (int); None for fetched atoms.", nullptr},
    {"created_at", getter_entry<&created_at_getter>, nullptr, "When created, microseconds since the epoch (int).",
     nullptr},
    {"expires_at", getter_entry<&expires_at_getter>, nullptr,
     "When it expires, microseconds since the epoch (int), or None.", nullptr},
    {"immutable", getter_entry<&immutable_getter>, nullptr, "Whether `forget` keeps it unless forced (bool).", nullptr},
    {"payload", getter_entry<&payload_getter>, nullptr, "Its JSON payload, as Python values.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.AtomHit",
    .doc = "A fetched or recalled atom with explicit stored and query-time metadata.",
    .basicsize = sizeof(Instance<mem::AtomHit>),
    .dealloc = dealloc_entry<&release_instance<mem::AtomHit>>,
    .repr = repr_entry<&hit_repr>,
    .properties = properties,
});

}  // namespace

PyClass& atom_hit_class() { return the_class; }

PyResult<PyRef> make_atom_hit(mem::AtomHit hit) {
  return make_instance<mem::AtomHit>(the_class.type(), std::move(hit));
}

PyResult<PyRef> atom_hit_list(std::vector<mem::AtomHit> hits) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto item = make_atom_hit(std::move(hits[i]));
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<PyRef> optional_atom_hit(std::optional<mem::AtomHit> hit) {
  if (!hit) return PyRef::none();
  return make_atom_hit(std::move(*hit));
}

PyResult<PyRef> optional_atom_hit_list(std::vector<std::optional<mem::AtomHit>> hits) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto item = optional_atom_hit(std::move(hits[i]));
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

std::string shortest_f32_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const std::string sign = std::signbit(value) ? "-" : "";
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) return sign + "0.0";
  // The shortest digits and their exponent, read off the scientific form.
  char buf[64];
  auto done = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string scientific(buf, done.ptr);
  const std::size_t e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(scientific.substr(e + 1));
  if (magnitude >= 1e-4f && magnitude < 1e16f) {
    std::string out;
    if (exponent < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out = digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, whole) + "." + digits.substr(whole);
      }
    }
    return sign + out;
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  return sign + mantissa + "e" + std::to_string(exponent);
}

}  // namespace roz::python
