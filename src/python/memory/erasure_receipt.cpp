#include "python/memory/erasure_receipt.h"

#include <string>

#include "python/binding/dict_helpers.h"
#include "python/binding/repr_text.h"

namespace roz::python {
namespace {

const mem::SlotErasure& slot(PyObject* self) { return value_of<mem::SlotErasure>(self); }

PyResult<PyRef> slot_getter(PyObject* self) { return py_uint(slot(self).slot); }
PyResult<PyRef> atom_id_getter(PyObject* self) { return py_int(slot(self).atom_id); }
PyResult<PyRef> old_gen_getter(PyObject* self) { return py_uint(slot(self).old_gen); }
PyResult<PyRef> new_gen_getter(PyObject* self) { return py_uint(slot(self).new_gen); }

PyResult<PyRef> slot_repr(PyObject* self) {
  const mem::SlotErasure& s = slot(self);
  return make_str("SlotErasure(slot=" + std::to_string(s.slot) + ", atom_id=" + std::to_string(s.atom_id) +
                  ", old_gen=" + std::to_string(s.old_gen) + ", new_gen=" + std::to_string(s.new_gen) + ")");
}

PyGetSetDef slot_properties[] = {
    {"slot", getter_entry<&slot_getter>, nullptr, "The key slot (int).", nullptr},
    {"atom_id", getter_entry<&atom_id_getter>, nullptr, "The atom whose key it held (int).", nullptr},
    {"old_gen", getter_entry<&old_gen_getter>, nullptr, "The slot's generation before erasure (int).", nullptr},
    {"new_gen", getter_entry<&new_gen_getter>, nullptr, "Its generation after (int).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass slot_class({
    .qualified_name = "builtins.SlotErasure",
    .doc = "One atom's key slot proven destroyed (Live -> Tombstone) by `Memory.forget`.",
    .basicsize = sizeof(Instance<mem::SlotErasure>),
    .dealloc = dealloc_entry<&release_instance<mem::SlotErasure>>,
    .repr = repr_entry<&slot_repr>,
    .properties = slot_properties,
});

PyResult<PyRef> make_slot_erasure(const mem::SlotErasure& value) {
  return make_instance<mem::SlotErasure>(slot_class.type(), value);
}

const mem::ErasureReceipt& receipt(PyObject* self) { return value_of<mem::ErasureReceipt>(self); }

PyResult<PyRef> cryptographic_getter(PyObject* self) { return PyRef::boolean(receipt(self).cryptographic_erasure); }
PyResult<PyRef> rows_deleted_getter(PyObject* self) { return py_uint(receipt(self).rows_deleted); }
PyResult<PyRef> erased_count_getter(PyObject* self) { return py_uint(receipt(self).erased_count); }
PyResult<PyRef> immutable_skipped_getter(PyObject* self) { return py_int_list(receipt(self).immutable_skipped); }
PyResult<PyRef> algorithm_getter(PyObject* self) { return make_str(receipt(self).algorithm); }
PyResult<PyRef> readback_getter(PyObject* self) { return PyRef::boolean(receipt(self).readback_confirmed); }
PyResult<PyRef> scope_caveat_getter(PyObject* self) { return make_str(receipt(self).scope_caveat); }
PyResult<PyRef> slots_erased_getter(PyObject* self) {
  return py_list(std::span<const mem::SlotErasure>(receipt(self).slots_erased), make_slot_erasure);
}
PyResult<PyRef> wrapped_key_size_getter(PyObject* self) { return py_uint(receipt(self).wrapped_key_size); }
PyResult<PyRef> fsync_getter(PyObject* self) { return PyRef::boolean(receipt(self).fsync); }

PyResult<PyRef> receipt_repr(PyObject* self) {
  const mem::ErasureReceipt& r = receipt(self);
  return make_str("ErasureReceipt(cryptographic_erasure=" + std::string(flag_text(r.cryptographic_erasure)) +
                  ", erased_count=" + std::to_string(r.erased_count) + ", rows_deleted=" +
                  std::to_string(r.rows_deleted) + ")");
}

PyGetSetDef receipt_properties[] = {
    {"cryptographic_erasure", getter_entry<&cryptographic_getter>, nullptr,
     "Whether keys were destroyed (an encrypted region) (bool).", nullptr},
    {"rows_deleted", getter_entry<&rows_deleted_getter>, nullptr, "Atom rows deleted (int).", nullptr},
    {"erased_count", getter_entry<&erased_count_getter>, nullptr, "Atom keys destroyed (int).", nullptr},
    {"immutable_skipped", getter_entry<&immutable_skipped_getter>, nullptr,
     "Ids of immutable atoms kept because `force` was not given (list of int).", nullptr},
    {"algorithm", getter_entry<&algorithm_getter>, nullptr,
     "The key-wrap algorithm of the destroyed keys (str); \"\" for a plaintext region.", nullptr},
    {"readback_confirmed", getter_entry<&readback_getter>, nullptr,
     "Whether reading the slots back showed the keys gone (bool).", nullptr},
    {"scope_caveat", getter_entry<&scope_caveat_getter>, nullptr,
     "What cryptographic erasure does and does not cover (str).", nullptr},
    {"slots_erased", getter_entry<&slots_erased_getter>, nullptr,
     "Per-atom proof of key destruction (slot Live -> Tombstone at a new gen).", nullptr},
    {"wrapped_key_size", getter_entry<&wrapped_key_size_getter>, nullptr, "Bytes of each destroyed wrapped key (int).",
     nullptr},
    {"fsync", getter_entry<&fsync_getter>, nullptr, "Whether the erasure was flushed to disk (bool).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass receipt_class({
    .qualified_name = "builtins.ErasureReceipt",
    .doc = "Receipt from `Memory.forget`: what was (cryptographically) erased.",
    .basicsize = sizeof(Instance<mem::ErasureReceipt>),
    .dealloc = dealloc_entry<&release_instance<mem::ErasureReceipt>>,
    .repr = repr_entry<&receipt_repr>,
    .properties = receipt_properties,
});

}  // namespace

PyClass& erasure_receipt_class() { return receipt_class; }
PyClass& slot_erasure_class() { return slot_class; }

PyResult<PyRef> make_erasure_receipt(mem::ErasureReceipt value) {
  return make_instance<mem::ErasureReceipt>(receipt_class.type(), std::move(value));
}

}  // namespace roz::python
