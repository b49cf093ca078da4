// Atom dictionaries: the dict form of one atom that every remember method
// accepts, converted into the engine's AtomInput with the lock held.
//
// Exactly nine keys are looked up, in a fixed order, by plain dict lookup
// (a subclass's own item hooks are never consulted); other keys are
// ignored. `kind` and `text` are required; for the optional keys None is
// the same as absent. Values inside the dictionary carry no argument note
// when they fail. The kind is refused as the MCP tools refuse it; range and
// finiteness are the engine's checks.
#pragma once

#include "mem/idempotency.h"
#include "mem/remember.h"
#include "python/binding/failure.h"

namespace roz::python {

// `dictionary` is a dict or a subclass; `of` names the atom in a refusal
// of its payload ("of atom 2 of 3 in the batch") when given.
PyResult<mem::AtomInput> atom_from_dict(PyObject* dictionary, std::string_view of = {});
// A method argument that must be an atom dictionary: TypeError with the
// note naming `name` for anything that is not a dict.
PyResult<mem::AtomInput> atom_argument(PyObject* object, const char* name);
// A sequence (not a str) of atom dictionaries: every item is tested for
// being a dict before any is converted; errors noted with `name`, except
// those inside a dictionary.
PyResult<std::vector<mem::AtomInput>> atom_list_argument(PyObject* object, const char* name);
// A sequence (not a str) of (atom dict, key str) tuples: first every item's
// shape, then each dictionary in order. Shape errors are noted with `name`.
PyResult<std::vector<mem::KeyedAtom>> keyed_entries_argument(PyObject* object, const char* name);

}  // namespace roz::python
