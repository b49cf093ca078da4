#include "python/memory/eviction_policy.h"

#include <string>
#include <utility>

#include "python/binding/arguments.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

using Policy = mem::EvictionPolicy;

PyResult<PyRef> stale(PyObject* cls, const CallArgs& call);
PyResult<PyRef> lru(PyObject* cls, const CallArgs& call);
PyResult<PyRef> expired(PyObject* cls, const CallArgs& call);
PyResult<PyRef> low_importance(PyObject* cls, const CallArgs& call);
PyResult<PyRef> purge_region(PyObject* cls, const CallArgs& call);
PyResult<PyRef> predicate_match(PyObject* cls, const CallArgs& call);

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef policy_methods[] = {
    {"stale", method_cast(call_entry<&stale>), kStatic,
     "stale(older_than_micros)\n--\n\nNever-accessed atoms older than `older_than_micros`."},
    {"lru", method_cast(call_entry<&lru>), kStatic,
     "lru(keep_fraction)\n--\n\nKeep the most recently accessed `keep_fraction` of the region's mutable atoms; "
     "drop the rest."},
    {"expired", method_cast(call_entry<&expired>), kStatic,
     "expired()\n--\n\nAtoms whose `expires_at` TTL has lapsed."},
    {"low_importance", method_cast(call_entry<&low_importance>), kStatic,
     "low_importance(importance_threshold, confidence_threshold)\n--\n\nAtoms below both thresholds."},
    {"purge_region", method_cast(call_entry<&purge_region>), kStatic,
     "purge_region()\n--\n\nWipe the whole region (including immutable atoms)."},
    {"predicate_match", method_cast(call_entry<&predicate_match>), kStatic,
     "predicate_match(predicate)\n--\n\nAtoms whose payload contains `predicate` (JSONB containment)."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass policy_type({
    .qualified_name = "builtins.EvictionPolicy",
    .doc = "A selective-forgetting policy for `Memory.evict`.",
    .basicsize = sizeof(Instance<Policy>),
    .dealloc = dealloc_entry<&release_instance<Policy>>,
    .methods = policy_methods,
});

PyResult<PyRef> made(Policy policy) { return make_instance<Policy>(policy_type.type(), std::move(policy)); }

PyResult<PyRef> stale(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"EvictionPolicy.stale()", {{"older_than_micros", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto micros = noted(to_i64((*a)[0]), "older_than_micros");
  if (!micros) return fail(std::move(micros.error()));
  return made(mem::EvictStale{*micros});
}

PyResult<PyRef> lru(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"EvictionPolicy.lru()", {{"keep_fraction", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto keep = noted(to_f32((*a)[0]), "keep_fraction");
  if (!keep) return fail(std::move(keep.error()));
  return made(mem::EvictLru{*keep});
}

PyResult<PyRef> expired(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"EvictionPolicy.expired()", {}, {}};
  if (auto a = bind(signature, call); !a) return fail(std::move(a.error()));
  return made(mem::EvictExpired{});
}

PyResult<PyRef> low_importance(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{
      "EvictionPolicy.low_importance()", {{"importance_threshold", true}, {"confidence_threshold", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto importance = noted(to_f32((*a)[0]), "importance_threshold");
  if (!importance) return fail(std::move(importance.error()));
  auto confidence = noted(to_f32((*a)[1]), "confidence_threshold");
  if (!confidence) return fail(std::move(confidence.error()));
  return made(mem::EvictLowImportance{*importance, *confidence});
}

PyResult<PyRef> purge_region(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"EvictionPolicy.purge_region()", {}, {}};
  if (auto a = bind(signature, call); !a) return fail(std::move(a.error()));
  return made(mem::EvictPurgeRegion{});
}

PyResult<PyRef> predicate_match(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"EvictionPolicy.predicate_match()", {{"predicate", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto predicate = noted(py_to_json_value((*a)[0]), "predicate");
  if (!predicate) return fail(std::move(predicate.error()));
  return made(mem::EvictPredicateMatch{std::move(*predicate)});
}

}  // namespace

PyClass& eviction_policy_class() { return policy_type; }

PyResult<mem::EvictionPolicy> eviction_policy_argument(PyObject* object, const char* name) {
  if (!policy_type.is_instance(object)) {
    return fail(not_an_instance(object, "EvictionPolicy").with_note(std::string("while processing '") + name + "'"));
  }
  return value_of<Policy>(object);
}

}  // namespace roz::python
