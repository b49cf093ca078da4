#include "python/memory/maintenance.h"

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/atom_results.h"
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

PyResult<PyRef> fetch(PyObject* self, const CallArgs& call) {
  static const Signature signature{"MemoryMaintenance.fetch()",
                                   {{"region", true}, {"kind"}},
                                   {{"payload_filter"}, {"limit"}, {"newest"}, {"after_id"}}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto region = string_argument((*a)[0], "region");
  if (!region) return fail(std::move(region.error()));
  mem::FetchRequest request;
  if (a->present(1)) {
    auto kind = string_argument((*a)[1], "kind");
    if (!kind) return fail(std::move(kind.error()));
    request.kind = std::move(*kind);
  }
  if (auto options = fetch_options_arguments(*a, request); !options) return fail(std::move(options.error()));
  auto held = maintenance_call(self);
  if (!held) return fail(std::move(held.error()));
  auto hits = memory_result(without_lock([&] { return maintenance_fetch(held->database, *region, request); }));
  if (!hits) return fail(std::move(hits.error()));
  return atom_hit_list(std::move(*hits));
}

PyResult<PyRef> fetch_by_ids(PyObject* self, const CallArgs& call) {
  static const Signature signature{"MemoryMaintenance.fetch_by_ids()", {{"region", true}, {"ids", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto region = string_argument((*a)[0], "region");
  if (!region) return fail(std::move(region.error()));
  auto ids = id_list_argument((*a)[1], "ids");
  if (!ids) return fail(std::move(ids.error()));
  auto held = maintenance_call(self);
  if (!held) return fail(std::move(held.error()));
  auto hits = memory_result(without_lock([&] { return maintenance_fetch_by_ids(held->database, *region, *ids); }));
  if (!hits) return fail(std::move(hits.error()));
  return optional_atom_hit_list(std::move(*hits));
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
    {"fetch", method_cast(call_entry<&fetch>), METH_FASTCALL | METH_KEYWORDS,
     "fetch($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, after_id=None)\n--\n\n"
     "Deterministic, non-semantic fetch without attaching an embedder."},
    {"fetch_by_ids", method_cast(call_entry<&fetch_by_ids>), METH_FASTCALL | METH_KEYWORDS,
     "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order without loading an embedder."},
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
