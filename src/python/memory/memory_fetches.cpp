// The read methods of Memory that need no query embedding.
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/atom_count.h"
#include "python/memory/memory.h"
#include "python/memory/region_ann.h"
#include "python/sql/database.h"

namespace roz::python {

PyResult<PyRef> memory_count(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.count()", {{"region", true}, {"kind", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto c = region_call(self, *a);
  if (!c) return fail(std::move(c.error()));
  auto kind = string_argument((*a)[1], "kind");
  if (!kind) return fail(std::move(kind.error()));
  auto counted = memory_result(without_lock([&] { return count_kind(*c->held.engine, c->region, *kind); }));
  if (!counted) return fail(std::move(counted.error()));
  return py_uint(*counted);
}

PyResult<PyRef> memory_persist_ann_index(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.persist_ann_index()", {{"region", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto c = region_call(self, *a);
  if (!c) return fail(std::move(c.error()));
  auto manifest = memory_result(without_lock([&] { return persist_region_ann_index(*c->held.engine, c->region); }));
  if (!manifest) return fail(std::move(manifest.error()));
  return ann_manifest_to_dict(*manifest);
}

PyResult<PyRef> memory_ann_cache_status(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.ann_cache_status()", {{"region", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto c = region_call(self, *a);
  if (!c) return fail(std::move(c.error()));
  auto status = memory_result(without_lock([&] { return region_ann_cache_status(*c->held.engine, c->region); }));
  if (!status) return fail(std::move(status.error()));
  return ann_status_to_dict(*status, false);
}

}  // namespace roz::python
