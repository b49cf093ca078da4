// The region methods of Memory: create, attach, look up and list regions.
#include "mem/atom_kind.h"
#include "mem/region_attachment.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/embedder_bridge.h"
#include "python/memory/memory.h"
#include "mem/region_drop.h"
#include "mem/region_reclassify.h"
#include "python/memory/reembed_report.h"
#include "python/memory/region_results.h"

namespace roz::python {
namespace {

using Bind = std::shared_ptr<mem::Embedder>;
using RegionOperation = mem::Result<std::int64_t> (*)(mem::Memory&, std::string_view, Bind);

// name, embedder: the name converted first, then the embedder (whose
// protocol errors are raised unchanged).
struct NamedEmbedder {
  std::string name;
  Bind embedder;
  MemoryCall held;
};

PyResult<NamedEmbedder> name_and_embedder(PyObject* self, const CallArgs& call, const Signature& signature) {
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto name = string_argument((*a)[0], "name");
  if (!name) return fail(std::move(name.error()));
  auto embedder = embedder_from_py((*a)[1]);
  if (!embedder) return fail(std::move(embedder.error()));
  auto held = memory_call(self);
  if (!held) return fail(std::move(held.error()));
  return NamedEmbedder{std::move(*name), std::move(*embedder), std::move(*held)};
}

// A new region's name must hold more than white space; an existing one is
// looked up as it is.
PyResult<PyRef> bind_region(PyObject* self, const CallArgs& call, const Signature& signature,
                            RegionOperation operation, bool creates = true) {
  auto c = name_and_embedder(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  if (creates) {
    if (auto blank = mem::blank_refusal(c->name, "name")) return fail(PyFailure::value_error(std::move(*blank)));
  }
  auto id = without_lock([&] { return operation(*c->held.engine, c->name, std::move(c->embedder)); });
  auto region_id = memory_result(std::move(id));
  if (!region_id) return fail(std::move(region_id.error()));
  return py_int(*region_id);
}

mem::Result<std::int64_t> create_plaintext(mem::Memory& memory, std::string_view name, Bind embedder) {
  return memory.create_region(name, std::move(embedder));
}

mem::Result<std::int64_t> create_encrypted(mem::Memory& memory, std::string_view name, Bind embedder) {
  return memory.create_encrypted_region(name, std::move(embedder));
}

mem::Result<std::int64_t> attach_existing(mem::Memory& memory, std::string_view name, Bind embedder) {
  return mem::attach_existing_region(memory, name, std::move(embedder));
}

// The methods whose one argument is `name`.
PyResult<RegionCall> name_call(PyObject* self, const CallArgs& call, const char* display) {
  const Signature signature{display, {{"name", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto name = string_argument((*a)[0], "name");
  if (!name) return fail(std::move(name.error()));
  auto held = memory_call(self);
  if (!held) return fail(std::move(held.error()));
  return RegionCall{std::move(*a), std::move(*held), std::move(*name)};
}

}  // namespace

PyResult<PyRef> memory_create_region(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.create_region()", {{"name", true}, {"embedder", true}}, {}};
  return bind_region(self, call, signature, &create_plaintext);
}

PyResult<PyRef> memory_create_encrypted_region(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.create_encrypted_region()", {{"name", true}, {"embedder", true}}, {}};
  return bind_region(self, call, signature, &create_encrypted);
}

PyResult<PyRef> memory_attach_existing_region(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.attach_existing_region()", {{"name", true}, {"embedder", true}}, {}};
  return bind_region(self, call, signature, &attach_existing, false);
}

PyResult<PyRef> memory_region(PyObject* self, const CallArgs& call) {
  auto c = name_call(self, call, "Memory.region()");
  if (!c) return fail(std::move(c.error()));
  auto& [a, held, name] = *c;
  auto found = memory_result(without_lock([&] { return held.engine->region(name); }));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return PyRef::none();
  return make_region_identity(std::move(**found));
}

PyResult<PyRef> memory_regions(PyObject* self) {
  auto held = memory_call(self);
  if (!held) return fail(std::move(held.error()));
  auto listed = memory_result(without_lock([&] { return held->engine->regions(); }));
  if (!listed) return fail(std::move(listed.error()));
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(listed->size())));
  if (!list) return list;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    auto item = make_region_identity(std::move((*listed)[i]));
    if (!item) return item;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<PyRef> memory_drop_region(PyObject* self, const CallArgs& call) {
  auto c = name_call(self, call, "Memory.drop_region()");
  if (!c) return fail(std::move(c.error()));
  auto& [a, held, name] = *c;
  auto dropped = memory_result(without_lock([&] { return mem::drop_region(*held.engine, name); }));
  if (!dropped) return fail(std::move(dropped.error()));
  return PyRef::none();
}

PyResult<PyRef> memory_reclassify_region(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.reclassify_region()", {{"name", true}, {"model_id", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto name = string_argument((*a)[0], "name");
  if (!name) return fail(std::move(name.error()));
  auto model_id = string_argument((*a)[1], "model_id");
  if (!model_id) return fail(std::move(model_id.error()));
  auto held = memory_call(self);
  if (!held) return fail(std::move(held.error()));
  auto relabelled = memory_result(without_lock([&] { return mem::reclassify_region(*held->engine, *name, *model_id); }));
  if (!relabelled) return fail(std::move(relabelled.error()));
  return PyRef::none();
}

PyResult<PyRef> memory_reembed_region(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.reembed_region()", {{"name", true}, {"embedder", true}}, {}, "re-embedding the region"};
  auto c = name_and_embedder(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto report =
      memory_result(without_lock([&] { return c->held.engine->reembed_region(c->name, std::move(c->embedder)); }));
  if (!report) return fail(std::move(report.error()));
  return make_reembed_report(std::move(*report));
}

}  // namespace roz::python
