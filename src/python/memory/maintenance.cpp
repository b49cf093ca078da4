#include "python/memory/maintenance.h"

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/maintenance_ops.h"
#include "python/memory/memory.h"
#include "python/memory/region_results.h"

namespace roz::python {
namespace {

struct MaintenanceCall {
  BorrowFlag::Shared hold;
  std::shared_ptr<core::Database> database;
};

PyResult<MaintenanceCall> maintenance_call(PyObject* self) {
  auto hold = instance_of<MaintenanceValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  return MaintenanceCall{std::move(*hold), value_of<MaintenanceValue>(self).database};
}

PyResult<PyRef> count(PyObject* self, const CallArgs& call) {
  static const Signature signature{"MemoryMaintenance.count()", {{"region", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto region = string_argument((*a)[0], "region");
  if (!region) return fail(std::move(region.error()));
  auto held = maintenance_call(self);
  if (!held) return fail(std::move(held.error()));
  auto counted = memory_result(without_lock([&] { return maintenance_count(held->database, *region); }));
  if (!counted) return fail(std::move(counted.error()));
  return py_uint(*counted);
}

PyResult<PyRef> regions(PyObject* self) {
  auto held = maintenance_call(self);
  if (!held) return fail(std::move(held.error()));
  auto listed = memory_result(without_lock([&] { return mem::list_regions(held->database, false, false); }));
  if (!listed) return fail(std::move(listed.error()));
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(listed->size())));
  if (!list) return list;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    auto item = make_memory_region_info(std::move((*listed)[i]));
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyMethodDef methods[] = {
    {"count", method_cast(call_entry<&count>), METH_FASTCALL | METH_KEYWORDS,
     "count($self, region)\n--\n\nCount every live, unexpired atom in a region."},
    {"regions", method_cast(object_entry<&regions>), METH_NOARGS,
     "regions($self)\n--\n\nPersisted region inventory. A row can remain after its content key was erased."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.MemoryMaintenance",
    .doc = "Model-free inventory, verification, and erasure over existing memory data.",
    .basicsize = sizeof(Instance<MaintenanceValue>),
    .dealloc = dealloc_entry<&release_instance<MaintenanceValue>>,
    .methods = methods,
});

}  // namespace

PyClass& memory_maintenance_class() { return the_class; }

PyResult<PyRef> open_memory_maintenance(std::shared_ptr<core::Database> database) {
  auto checked_schema = memory_result(without_lock([&] { return check_maintenance_schema(database); }));
  if (!checked_schema) return fail(std::move(checked_schema.error()));
  return make_instance<MaintenanceValue>(the_class.type(), MaintenanceValue{std::move(database)});
}

}  // namespace roz::python
