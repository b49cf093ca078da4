// The read methods of Memory that need no query embedding.
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/atom_count.h"
#include "python/memory/memory.h"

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

}  // namespace roz::python
