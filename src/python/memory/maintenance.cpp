#include "python/memory/maintenance.h"

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "mem/attestation.h"
#include "mem/maintenance_forget.h"
#include "python/memory/atom_results.h"
#include "python/memory/attestation_result.h"
#include "python/memory/erasure_receipt.h"
#include "python/memory/maintenance_ops.h"
#include "python/memory/memory.h"
#include "python/memory/region_inventory.h"
#include "python/memory/region_results.h"
#include "python/sql/database.h"

namespace roz::python {
namespace {

struct MaintenanceCall {
  BorrowFlag::Shared hold;
  std::shared_ptr<core::Database> database;
};

PyResult<MaintenanceCall> maintenance_call(PyObject* self) {
  auto hold = instance_of<MaintenanceValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  const std::shared_ptr<core::Database>& database = value_of<MaintenanceValue>(self).database;
  if (auto here = check_opener_process(*database); !here) return fail(std::move(here.error()));
  return MaintenanceCall{std::move(*hold), database};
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
    auto kind = kind_argument((*a)[1]);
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

// The bound arguments of a method taking (region, ids, ...), the two
// converted, and the call's hold.
struct IdsCall {
  BoundArgs a;
  std::string region;
  std::vector<std::int64_t> ids;
  MaintenanceCall held;
};

PyResult<IdsCall> ids_call(PyObject* self, const CallArgs& call, const Signature& signature) {
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto region = string_argument((*a)[0], "region");
  if (!region) return fail(std::move(region.error()));
  auto ids = id_list_argument((*a)[1], "ids");
  if (!ids) return fail(std::move(ids.error()));
  auto held = maintenance_call(self);
  if (!held) return fail(std::move(held.error()));
  return IdsCall{std::move(*a), std::move(*region), std::move(*ids), std::move(*held)};
}

PyResult<PyRef> fetch_by_ids(PyObject* self, const CallArgs& call) {
  static const Signature signature{"MemoryMaintenance.fetch_by_ids()", {{"region", true}, {"ids", true}}, {}};
  auto c = ids_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto hits = memory_result(without_lock([&] { return maintenance_fetch_by_ids(c->held.database, c->region, c->ids); }));
  if (!hits) return fail(std::move(hits.error()));
  return optional_atom_hit_list(std::move(*hits));
}

PyResult<PyRef> verify(PyObject* self, const CallArgs& call) {
  static const Signature signature{"MemoryMaintenance.verify()", {{"region", true}, {"ids", true}}, {}};
  auto c = ids_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto attestations =
      memory_result(without_lock([&] { return mem::maintenance_verify(c->held.database, c->region, c->ids); }));
  if (!attestations) return fail(std::move(attestations.error()));
  return attestation_list(*attestations);
}

PyResult<PyRef> forget(PyObject* self, const CallArgs& call) {
  static const Signature signature{"MemoryMaintenance.forget()", {{"region", true}, {"ids", true}, {"force"}}, {}};
  auto c = ids_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  bool force = false;
  if (c->a[2] != nullptr) {
    auto given = noted(to_bool(c->a[2]), "force");
    if (!given) return fail(std::move(given.error()));
    force = *given;
  }
  auto receipt =
      memory_result(without_lock([&] { return mem::maintenance_forget(c->held.database, c->region, c->ids, force); }));
  if (!receipt) return fail(std::move(receipt.error()));
  return make_erasure_receipt(std::move(*receipt));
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

PyResult<PyRef> inventory(PyObject* self) {
  auto held = maintenance_call(self);
  if (!held) return fail(std::move(held.error()));
  auto listed = memory_result(without_lock([&] { return mem::maintenance_inventory(held->database); }));
  if (!listed) return fail(std::move(listed.error()));
  return py_list(std::span<const mem::MemoryRegionInventory>(*listed), make_memory_region_inventory);
}

PyMethodDef methods[] = {
    {"count", method_cast(call_entry<&count>), METH_FASTCALL | METH_KEYWORDS,
     "count($self, region)\n--\n\nCount every live, unexpired atom in a region."},
    {"fetch", method_cast(call_entry<&fetch>), METH_FASTCALL | METH_KEYWORDS,
     "fetch($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, after_id=None)\n--\n\n"
     "Deterministic, non-semantic fetch without attaching an embedder.\n"
     "\n"
     "`kind` (str, or None for every kind); `payload_filter`, `limit`, `newest`\n"
     "and `after_id` as for `Memory.fetch`. Returns a list of `AtomHit`.\n"
     "\n"
     "Raises:\n"
     "  ValueError: a negative `limit` (\"limit must not be negative, got -1\"), or\n"
     "    a `kind` that is empty or only white space (\"kind must not be empty\").\n"
     "  DataError: a `payload_filter` holding U+0000 in a plaintext region\n"
     "    (\"payload_filter cannot hold U+0000: found in $.a\").\n"
     "  ProgrammingError: the region does not exist (\"region '...' not found\").\n"
     "  OperationalError: the read was cancelled or the file failed.\n"
     "  TypeError: an argument of the wrong type."},
    {"fetch_by_ids", method_cast(call_entry<&fetch_by_ids>), METH_FASTCALL | METH_KEYWORDS,
     "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order without loading an embedder."},
    {"verify", method_cast(call_entry<&verify>), METH_FASTCALL | METH_KEYWORDS,
     "verify($self, region, ids)\n--\n\nRe-authenticate requested atoms from stored bytes."},
    {"forget", method_cast(call_entry<&forget>), METH_FASTCALL | METH_KEYWORDS,
     "forget($self, region, ids, force=False)\n--\n\nForget atoms without loading the model that produced their "
     "vectors."},
    {"regions", method_cast(object_entry<&regions>), METH_NOARGS,
     "regions($self)\n--\n\nPersisted region inventory. A row can remain after its content key was erased."},
    {"inventory", method_cast(object_entry<&inventory>), METH_NOARGS,
     "inventory($self)\n--\n\nRegion metadata and counts from one key-lifecycle-guarded inventory pass;\n"
     "unreadable rows carry an error."},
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
