// The write methods of Memory: remembering atoms and linking them.
#include "mem/evolve.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/atom_input.h"
#include "python/memory/edges.h"
#include "python/memory/erasure_receipt.h"
#include "python/memory/eviction_policy.h"
#include "python/memory/memory.h"
#include "python/memory/remember_outcome.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

// region, src, dst, kind (as text; parsed after the other arguments).
struct EdgeArgs {
  RegionCall call;
  std::int64_t src = 0;
  std::int64_t dst = 0;
  std::string kind;
};

PyResult<EdgeArgs> edge_args(PyObject* self, const CallArgs& call, const Signature& signature) {
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto src = noted(to_i64(c->a[1]), "src");
  if (!src) return fail(std::move(src.error()));
  auto dst = noted(to_i64(c->a[2]), "dst");
  if (!dst) return fail(std::move(dst.error()));
  auto kind = string_argument(c->a[3], "kind");
  if (!kind) return fail(std::move(kind.error()));
  return EdgeArgs{std::move(*c), *src, *dst, std::move(*kind)};
}

// region, atom (a dict), key; the atom converted after the key.
struct KeyedArgs {
  RegionCall call;
  mem::AtomInput atom;
  std::string key;
};

PyResult<KeyedArgs> keyed_args(PyObject* self, const CallArgs& call, const Signature& signature) {
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  if (!PyDict_Check(c->a[1])) return noted<KeyedArgs>(fail(not_an_instance(c->a[1], "PyDict")), "atom");
  auto key = string_argument(c->a[2], "key");
  if (!key) return fail(std::move(key.error()));
  auto atom = atom_from_dict(c->a[1]);
  if (!atom) return fail(std::move(atom.error()));
  return KeyedArgs{std::move(*c), std::move(*atom), std::move(*key)};
}

}  // namespace

PyResult<PyRef> memory_remember(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.remember()", {{"region", true}, {"atom", true}}, {}, "remembering the atom"};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto atom = atom_argument(c->a[1], "atom");
  if (!atom) return fail(std::move(atom.error()));
  auto id =
      memory_result(without_lock([&] { return c->held.engine->remember(c->region, *atom, {}, std::nullopt); }));
  if (!id) return fail(std::move(id.error()));
  return py_int(*id);
}

PyResult<PyRef> memory_remember_batch(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.remember_batch()", {{"region", true}, {"atoms", true}}, {}, "remembering the atoms"};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto atoms = atom_list_argument(c->a[1], "atoms");
  if (!atoms) return fail(std::move(atoms.error()));
  auto ids = memory_result(without_lock([&] { return c->held.engine->remember_batch(c->region, *atoms); }));
  if (!ids) return fail(std::move(ids.error()));
  return py_int_list(*ids);
}

PyResult<PyRef> memory_remember_if_absent_keyed(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.remember_if_absent_keyed()", {{"region", true}, {"atom", true}, {"key", true}}, {},
      "remembering the atom"};
  auto k = keyed_args(self, call, signature);
  if (!k) return fail(std::move(k.error()));
  auto outcome = memory_result(without_lock([&] {
    return k->call.held.engine->remember_if_absent_keyed(k->call.region, k->atom, {}, std::nullopt, k->key);
  }));
  if (!outcome) return fail(std::move(outcome.error()));
  return make_remember_outcome(*outcome);
}

PyResult<PyRef> memory_remember_if_absent_keyed_batch(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.remember_if_absent_keyed_batch()", {{"region", true}, {"entries", true}}, {},
      "remembering the atoms"};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto entries = keyed_entries_argument(c->a[1], "entries");
  if (!entries) return fail(std::move(entries.error()));
  if (entries->empty()) return remember_outcome_list({});
  auto outcomes = memory_result(
      without_lock([&] { return c->held.engine->remember_if_absent_keyed_batch(c->region, *entries); }));
  if (!outcomes) return fail(std::move(outcomes.error()));
  return remember_outcome_list(*outcomes);
}

PyResult<PyRef> memory_remember_replacing_keyed(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.remember_replacing_keyed()", {{"region", true}, {"atom", true}, {"key", true}}, {},
      "remembering the atom"};
  auto k = keyed_args(self, call, signature);
  if (!k) return fail(std::move(k.error()));
  auto outcome = memory_result(
      without_lock([&] { return k->call.held.engine->remember_replacing_keyed(k->call.region, k->atom, k->key); }));
  if (!outcome) return fail(std::move(outcome.error()));
  return py_int(outcome->id);
}

PyResult<PyRef> memory_remember_replacing_keyed_batch(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.remember_replacing_keyed_batch()", {{"region", true}, {"entries", true}}, {},
      "remembering the atoms"};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto entries = keyed_entries_argument(c->a[1], "entries");
  if (!entries) return fail(std::move(entries.error()));
  auto outcomes = memory_result(
      without_lock([&] { return c->held.engine->remember_replacing_keyed_batch(c->region, *entries); }));
  if (!outcomes) return fail(std::move(outcomes.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(outcomes->size());
  for (const auto& outcome : *outcomes) ids.push_back(outcome.id);
  return py_int_list(ids);
}

PyResult<PyRef> memory_update_atom_payload(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.update_atom_payload()", {{"region", true}, {"atom_id", true}, {"payload", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto id = noted(to_i64(c->a[1]), "atom_id");
  if (!id) return fail(std::move(id.error()));
  auto payload = py_to_json_value(c->a[2], "payload");
  if (!payload) return fail(std::move(payload.error()));
  auto replaced =
      memory_result(without_lock([&] { return c->held.engine->update_atom_payload(c->region, *id, *payload); }));
  if (!replaced) return fail(std::move(replaced.error()));
  return PyRef::boolean(*replaced);
}

PyResult<PyRef> memory_link(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.link()", {{"region", true}, {"src", true}, {"dst", true}, {"kind", true}, {"weight"}}, {}};
  auto edge = edge_args(self, call, signature);
  if (!edge) return fail(std::move(edge.error()));
  float weight = 1.0f;
  if (edge->call.a[4] != nullptr) {
    auto given = noted(to_f32(edge->call.a[4]), "weight");
    if (!given) return fail(std::move(given.error()));
    weight = *given;
  }
  auto kind = edge_kind_from_name(edge->kind);
  if (!kind) return fail(std::move(kind.error()));
  auto linked = memory_result(without_lock(
      [&] { return edge->call.held.engine->link(edge->call.region, edge->src, edge->dst, *kind, weight, std::nullopt); }));
  if (!linked) return fail(std::move(linked.error()));
  return PyRef::none();
}

PyResult<PyRef> memory_unlink(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.unlink()", {{"region", true}, {"src", true}, {"dst", true}, {"kind", true}}, {}};
  auto edge = edge_args(self, call, signature);
  if (!edge) return fail(std::move(edge.error()));
  auto kind = edge_kind_from_name(edge->kind);
  if (!kind) return fail(std::move(kind.error()));
  auto removed =
      memory_result(without_lock([&] { return edge->call.held.engine->unlink(edge->call.region, edge->src, edge->dst, *kind); }));
  if (!removed) return fail(std::move(removed.error()));
  return PyRef::boolean(*removed);
}

PyResult<PyRef> memory_evict(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.evict()", {{"region", true}, {"policy", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  // A copy, so the engine never touches the Python object.
  auto policy = eviction_policy_argument(c->a[1], "policy");
  if (!policy) return fail(std::move(policy.error()));
  auto removed = memory_result(without_lock([&] { return c->held.engine->evict(c->region, *policy); }));
  if (!removed) return fail(std::move(removed.error()));
  return py_uint(*removed);
}

PyResult<PyRef> memory_forget(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.forget()", {{"region", true}, {"ids", true}, {"force"}, {"cascade_dependents"}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto ids = id_list_argument(c->a[1], "ids");
  if (!ids) return fail(std::move(ids.error()));
  bool flags[2] = {false, false};
  for (std::size_t i : {2, 3}) {
    if (c->a[i] == nullptr) continue;
    auto flag = noted(to_bool(c->a[i]), i == 2 ? "force" : "cascade_dependents");
    if (!flag) return fail(std::move(flag.error()));
    flags[i - 2] = *flag;
  }
  auto receipt = memory_result(without_lock([&] {
    return flags[1] ? c->held.engine->forget_cascading(c->region, *ids, flags[0])
                    : c->held.engine->forget(c->region, *ids, flags[0]);
  }));
  if (!receipt) return fail(std::move(receipt.error()));
  return make_erasure_receipt(std::move(*receipt));
}

PyResult<PyRef> memory_evolve(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.evolve()", {{"region", true}, {"atom_id", true}, {"neighbors", true}, {"max_distance", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto id = noted(to_i64(c->a[1]), "atom_id");
  if (!id) return fail(std::move(id.error()));
  auto neighbors = to_count(c->a[2], "neighbors");
  if (!neighbors) return fail(std::move(neighbors.error()));
  auto max_distance = noted(to_f32(c->a[3]), "max_distance");
  if (!max_distance) return fail(std::move(max_distance.error()));
  auto evolved = memory_result(
      without_lock([&] { return c->held.engine->evolve(c->region, *id, *neighbors, *max_distance); }));
  if (!evolved) return fail(std::move(evolved.error()));
  auto dict = new_dict();
  if (!dict) return dict;
  if (auto r = dict_set_int(dict->get(), "links_added", evolved->links_added); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_float(dict->get(), "importance", evolved->importance); !r) return fail(std::move(r.error()));
  return dict;
}

}  // namespace roz::python
