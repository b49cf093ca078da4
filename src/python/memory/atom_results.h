// Atoms and edges as results: the read-only AtomHit class (one fetched or
// recalled atom, its record moved in; the payload converted anew at every
// read) and the list builders the read methods share.
#pragma once

#include <optional>
#include <vector>

#include "mem/atom_hit.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& atom_hit_class();
PyResult<PyRef> make_atom_hit(mem::AtomHit hit);
// One new AtomHit per record, in order.
PyResult<PyRef> atom_hit_list(std::vector<mem::AtomHit> hits);
// The same length and order, None where no atom was found.
PyResult<PyRef> optional_atom_hit_list(std::vector<std::optional<mem::AtomHit>> hits);
PyResult<PyRef> optional_atom_hit(std::optional<mem::AtomHit> hit);

// A 32-bit float as its shortest round-tripping decimal: with a decimal
// point between 1e-4 and 1e16 (and for zero), in exponent form otherwise;
// "NaN", "inf", "-inf".
std::string shortest_f32_text(float value);

}  // namespace roz::python
