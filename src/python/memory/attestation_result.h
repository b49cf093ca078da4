// AtomAttestation: the read-only integrity verdict of one atom, as
// Memory.verify and MemoryMaintenance.verify return it.
#pragma once

#include <span>

#include "mem/attestation.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& atom_attestation_class();
// One new AtomAttestation per attestation, in order.
PyResult<PyRef> attestation_list(std::span<const mem::AtomAttestation> attestations);

}  // namespace roz::python
