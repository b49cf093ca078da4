// ErasureReceipt and SlotErasure: the read-only receipt of a forget, as
// Memory.forget and MemoryMaintenance.forget return it, and the proof of
// one destroyed key slot. Composite attributes build new objects on every
// read.
#pragma once

#include "mem/forget.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& erasure_receipt_class();
PyClass& slot_erasure_class();
PyResult<PyRef> make_erasure_receipt(mem::ErasureReceipt receipt);

}  // namespace roz::python
