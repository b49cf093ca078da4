#include "python/memory/atom_input.h"

#include "mem/atom_kind.h"
#include "python/binding/arguments.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

// The value under `key`, or null when it is absent or None.
PyResult<PyObject*> optional_item(PyObject* dictionary, const char* key) {
  PyObject* value = PyDict_GetItemString(dictionary, key);
  if (value == nullptr && PyErr_Occurred()) return fetch_failure();
  return value == Py_None ? nullptr : value;
}

PyResult<std::string> required_text(PyObject* dictionary, const char* key) {
  PyObject* value = PyDict_GetItemString(dictionary, key);
  if (value == nullptr) {
    if (PyErr_Occurred()) return fetch_failure();
    return fail(PyFailure::value_error(std::string("atom dict missing '") + key + "'"));
  }
  return to_string(value);
}

// As the engine names an atom of a batch in its refusals.
std::string batch_atom(std::size_t index, std::size_t count) {
  return "of atom " + std::to_string(index + 1) + " of " + std::to_string(count) + " in the batch";
}

}  // namespace

PyResult<mem::AtomInput> atom_from_dict(PyObject* dictionary, std::string_view of) {
  mem::AtomInput atom;
  auto kind = required_text(dictionary, "kind");
  if (!kind) return fail(std::move(kind.error()));
  if (auto refused = mem::kind_refusal(*kind)) return fail(PyFailure::value_error(std::move(*refused)));
  if (auto refused = mem::reserved_kind_refusal(*kind)) return fail(PyFailure::value_error(std::move(*refused)));
  atom.kind = std::move(*kind);
  auto text = required_text(dictionary, "text");
  if (!text) return fail(std::move(text.error()));
  atom.text = std::move(*text);

  auto payload = optional_item(dictionary, "payload");
  if (!payload) return fail(std::move(payload.error()));
  if (*payload != nullptr) {
    auto json = py_to_json_value(*payload, "payload", of);
    if (!json) return fail(std::move(json.error()));
    atom.payload = std::move(*json);
  }
  struct Score {
    const char* key;
    float* out;
  };
  for (const Score& score : {Score{"importance", &atom.score}, Score{"confidence", &atom.confidence}}) {
    auto value = optional_item(dictionary, score.key);
    if (!value) return fail(std::move(value.error()));
    if (*value == nullptr) continue;
    auto narrowed = to_f32(*value);
    if (!narrowed) return fail(std::move(narrowed.error()));
    *score.out = *narrowed;
  }
  struct Time {
    const char* key;
    std::optional<std::int64_t>* out;
  };
  for (const Time& time : {Time{"created_at", &atom.created_at}, Time{"expires_at", &atom.expires_at}}) {
    auto value = optional_item(dictionary, time.key);
    if (!value) return fail(std::move(value.error()));
    if (*value == nullptr) continue;
    auto micros = to_i64(*value);
    if (!micros) return fail(std::move(micros.error()));
    *time.out = *micros;
  }
  auto immutable = optional_item(dictionary, "immutable");
  if (!immutable) return fail(std::move(immutable.error()));
  if (*immutable != nullptr) {
    auto flag = to_bool(*immutable);
    if (!flag) return fail(std::move(flag.error()));
    atom.immutable = *flag;
  }
  auto embedding = optional_item(dictionary, "embedding");
  if (!embedding) return fail(std::move(embedding.error()));
  if (*embedding != nullptr) {
    auto vector = to_f32_list(*embedding);
    if (!vector) return fail(std::move(vector.error()));
    atom.embedding = std::move(*vector);
  }
  return atom;
}

PyResult<mem::AtomInput> atom_argument(PyObject* object, const char* name) {
  if (!PyDict_Check(object)) return noted<mem::AtomInput>(fail(not_an_instance(object, "PyDict")), name);
  return atom_from_dict(object);
}

PyResult<std::vector<mem::AtomInput>> atom_list_argument(PyObject* object, const char* name) {
  auto items = noted(to_sequence(object), name);
  if (!items) return fail(std::move(items.error()));
  for (const PyRef& item : *items) {
    if (!PyDict_Check(item.get())) return noted<std::vector<mem::AtomInput>>(fail(not_an_instance(item.get(), "PyDict")), name);
  }
  std::vector<mem::AtomInput> atoms;
  atoms.reserve(items->size());
  for (const PyRef& item : *items) {
    auto atom = atom_from_dict(item.get(), batch_atom(atoms.size(), items->size()));
    if (!atom) return fail(std::move(atom.error()));
    atoms.push_back(std::move(*atom));
  }
  return atoms;
}

PyResult<std::vector<mem::KeyedAtom>> keyed_entries_argument(PyObject* object, const char* name) {
  auto items = noted(to_sequence(object), name);
  if (!items) return fail(std::move(items.error()));
  using Entries = std::vector<mem::KeyedAtom>;
  std::vector<std::pair<PyObject*, std::string>> pairs;
  pairs.reserve(items->size());
  for (const PyRef& item : *items) {
    PyObject* entry = item.get();
    if (!PyTuple_Check(entry)) return noted<Entries>(fail(not_an_instance(entry, "PyTuple")), name);
    const Py_ssize_t length = PyTuple_GET_SIZE(entry);
    if (length != 2) {
      return noted<Entries>(fail(PyFailure::type_error("expected tuple of length 2, but got tuple of length " +
                                                       std::to_string(length))),
                            name);
    }
    PyObject* atom = PyTuple_GET_ITEM(entry, 0);
    if (!PyDict_Check(atom)) return noted<Entries>(fail(not_an_instance(atom, "PyDict")), name);
    auto key = noted(to_string(PyTuple_GET_ITEM(entry, 1)), name);
    if (!key) return fail(std::move(key.error()));
    pairs.emplace_back(atom, std::move(*key));
  }
  Entries entries;
  entries.reserve(pairs.size());
  for (auto& [atom, key] : pairs) {
    auto input = atom_from_dict(atom, batch_atom(entries.size(), pairs.size()));
    if (!input) return fail(std::move(input.error()));
    entries.push_back(mem::KeyedAtom{std::move(*input), std::move(key)});
  }
  return entries;
}

}  // namespace roz::python
