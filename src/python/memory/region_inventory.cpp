#include "python/memory/region_inventory.h"

#include <string>
#include <utility>

#include "python/binding/dict_helpers.h"
#include "python/binding/repr_text.h"
#include "python/memory/region_results.h"

namespace roz::python {
namespace {

using Entry = mem::MemoryRegionInventory;

const Entry& entry(PyObject* self) { return value_of<Entry>(self); }

PyResult<PyRef> region_getter(PyObject* self) { return make_memory_region_info(entry(self).region); }
PyResult<PyRef> live_atoms_getter(PyObject* self) {
  const auto& live = entry(self).live_atoms;
  return live ? py_uint(*live) : PyRef::none();
}
PyResult<PyRef> unavailable_getter(PyObject* self) {
  const auto& reason = entry(self).unavailable;
  return reason ? make_str(*reason) : PyRef::none();
}

PyResult<PyRef> inventory_repr(PyObject* self) {
  const Entry& e = entry(self);
  std::string out = "MemoryRegionInventory(region=";
  append_quoted(out, e.region.name);
  out += ", live_atoms=";
  out += e.live_atoms ? "Some(" + std::to_string(*e.live_atoms) + ")" : std::string("None");
  out += ", unavailable=";
  if (e.unavailable) {
    out += "Some(";
    append_quoted(out, *e.unavailable);
    out += ")";
  } else {
    out += "None";
  }
  out += ")";
  return make_str(out);
}

PyGetSetDef properties[] = {
    {"region", getter_entry<&region_getter>, nullptr, "The region (a `MemoryRegionInfo`).", nullptr},
    {"live_atoms", getter_entry<&live_atoms_getter>, nullptr, "Live atoms (int), or None when unreadable.", nullptr},
    {"unavailable", getter_entry<&unavailable_getter>, nullptr, "Why the row could not be read (str), or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.MemoryRegionInventory",
    .doc = "One region and its live-atom count from an inventory pass under one\nkey-lifecycle guard.",
    .basicsize = sizeof(Instance<Entry>),
    .dealloc = dealloc_entry<&release_instance<Entry>>,
    .repr = repr_entry<&inventory_repr>,
    .properties = properties,
});

}  // namespace

PyClass& memory_region_inventory_class() { return the_class; }

PyResult<PyRef> make_memory_region_inventory(mem::MemoryRegionInventory entry) {
  return make_instance<Entry>(the_class.type(), std::move(entry));
}

}  // namespace roz::python
