#include "python/memory/attestation_result.h"

#include <string>

#include "python/binding/dict_helpers.h"

namespace roz::python {
namespace {

const mem::AtomAttestation& attestation(PyObject* self) { return value_of<mem::AtomAttestation>(self); }

PyResult<PyRef> atom_id_getter(PyObject* self) { return py_int(attestation(self).atom_id); }
PyResult<PyRef> verdict_getter(PyObject* self) { return make_str(mem::verdict_text(attestation(self).verdict)); }
PyResult<PyRef> aad_bound_getter(PyObject* self) { return PyRef::boolean(attestation(self).aad_bound); }
PyResult<PyRef> key_slot_getter(PyObject* self) {
  const auto& slot = attestation(self).key_slot;
  return slot ? py_uint(*slot) : PyRef::none();
}
PyResult<PyRef> key_gen_getter(PyObject* self) {
  const auto& gen = attestation(self).key_gen;
  return gen ? py_uint(*gen) : PyRef::none();
}

PyResult<PyRef> attestation_repr(PyObject* self) {
  const mem::AtomAttestation& a = attestation(self);
  return make_str("AtomAttestation(atom_id=" + std::to_string(a.atom_id) + ", verdict=" +
                  std::string(mem::verdict_text(a.verdict)) + ")");
}

PyGetSetDef properties[] = {
    {"atom_id", getter_entry<&atom_id_getter>, nullptr, "The atom id (int).", nullptr},
    {"verdict", getter_entry<&verdict_getter>, nullptr, "The verdict (str), e.g. \"authentic\" or \"missing\".",
     nullptr},
    {"aad_bound", getter_entry<&aad_bound_getter>, nullptr, "Whether the seal binds the atom's identity (bool).",
     nullptr},
    {"key_slot", getter_entry<&key_slot_getter>, nullptr, "The atom's key slot (int), or None.", nullptr},
    {"key_gen", getter_entry<&key_gen_getter>, nullptr, "The key slot's generation (int), or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.AtomAttestation",
    .doc = "One atom's integrity verdict from `Memory.verify`.",
    .basicsize = sizeof(Instance<mem::AtomAttestation>),
    .dealloc = dealloc_entry<&release_instance<mem::AtomAttestation>>,
    .repr = repr_entry<&attestation_repr>,
    .properties = properties,
});

PyResult<PyRef> make_attestation(const mem::AtomAttestation& value) {
  return make_instance<mem::AtomAttestation>(the_class.type(), value);
}

}  // namespace

PyClass& atom_attestation_class() { return the_class; }

PyResult<PyRef> attestation_list(std::span<const mem::AtomAttestation> attestations) {
  return py_list(attestations, make_attestation);
}

}  // namespace roz::python
