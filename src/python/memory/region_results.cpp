#include "python/memory/region_results.h"

#include "python/binding/dict_helpers.h"
#include "python/binding/repr_text.h"

namespace roz::python {
namespace {

const mem::RegionIdentity& identity(PyObject* self) { return value_of<mem::RegionIdentity>(self); }

PyResult<PyRef> name_getter(PyObject* self) { return make_str(identity(self).name); }
PyResult<PyRef> dim_getter(PyObject* self) { return py_uint(identity(self).dim); }
PyResult<PyRef> metric_getter(PyObject* self) { return make_str(mem::metric_name(identity(self).metric)); }
PyResult<PyRef> encrypted_getter(PyObject* self) { return PyRef::boolean(identity(self).encrypted); }
PyResult<PyRef> model_id_getter(PyObject* self) { return make_str(identity(self).model_id); }

template <const char* kName>
PyResult<PyRef> identity_repr(PyObject* self) {
  const mem::RegionIdentity& r = identity(self);
  std::string out = std::string(kName) + "(name=";
  append_quoted(out, r.name);
  out += ", dim=" + std::to_string(r.dim) + ", metric=";
  append_quoted(out, mem::metric_name(r.metric));
  out += ", encrypted=";
  out += flag_text(r.encrypted);
  out += ", model_id=";
  append_quoted(out, r.model_id);
  out += ")";
  return make_str(out);
}

PyGetSetDef properties[] = {
    {"name", getter_entry<&name_getter>, nullptr, "The region's name, lower case (str).", nullptr},
    {"dim", getter_entry<&dim_getter>, nullptr, "Vector dimension (int).", nullptr},
    {"metric", getter_entry<&metric_getter>, nullptr, "Distance metric (str).", nullptr},
    {"encrypted", getter_entry<&encrypted_getter>, nullptr, "Whether atoms are sealed per atom (bool).", nullptr},
    {"model_id", getter_entry<&model_id_getter>, nullptr, "The model the region records.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kIdentityName[] = "RegionIdentity";
constexpr char kInfoName[] = "MemoryRegionInfo";

PyGetSetDef info_properties[] = {
    {"name", getter_entry<&name_getter>, nullptr, "The region's name, lower case (str).", nullptr},
    {"dim", getter_entry<&dim_getter>, nullptr, "Vector dimension (int).", nullptr},
    {"metric", getter_entry<&metric_getter>, nullptr, "Distance metric (str).", nullptr},
    {"encrypted", getter_entry<&encrypted_getter>, nullptr, "Whether atoms are sealed per atom (bool).", nullptr},
    {"model_id", getter_entry<&model_id_getter>, nullptr, "The embedder's model id (str).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.RegionIdentity",
    .doc = "What a region records about itself, read from its row.",
    .basicsize = sizeof(Instance<mem::RegionIdentity>),
    .dealloc = dealloc_entry<&release_instance<mem::RegionIdentity>>,
    .repr = repr_entry<&identity_repr<kIdentityName>>,
    .properties = properties,
});

PyClass info_class({
    .qualified_name = "builtins.MemoryRegionInfo",
    .doc = "Persisted region inventory returned by `MemoryMaintenance.regions`.",
    .basicsize = sizeof(Instance<mem::RegionIdentity>),
    .dealloc = dealloc_entry<&release_instance<mem::RegionIdentity>>,
    .repr = repr_entry<&identity_repr<kInfoName>>,
    .properties = info_properties,
});

}  // namespace

PyClass& region_identity_class() { return the_class; }

PyResult<PyRef> make_region_identity(mem::RegionIdentity identity) {
  return make_instance<mem::RegionIdentity>(the_class.type(), std::move(identity));
}

PyClass& memory_region_info_class() { return info_class; }

PyResult<PyRef> make_memory_region_info(mem::RegionIdentity identity) {
  return make_instance<mem::RegionIdentity>(info_class.type(), std::move(identity));
}

}  // namespace roz::python
