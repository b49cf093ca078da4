#include "python/agent/prompt_library.h"

#include "python/binding/arguments.h"
#include "python/errors/error_mapping.h"
#include "python/memory/memory.h"

namespace roz::python {
namespace {

PyResult<PyRef> library_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"PromptLibrary.__new__()", {}, {}};
  if (auto a = bind(signature, args, kwargs); !a) return fail(std::move(a.error()));
  return make_instance<PromptLibraryValue>(type);
}

PyResult<PyRef> set_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"PromptLibrary.set()", {{"id", true}, {"version", true}, {"text", true}}, {}};
  auto hold = instance_of<PromptLibraryValue>(self)->borrow.exclusive();
  if (!hold) return fail(std::move(hold.error()));
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto id = noted(to_string((*a)[0]), "id");
  if (!id) return fail(std::move(id.error()));
  auto version = to_count32((*a)[1], "version");
  if (!version) return fail(std::move(version.error()));
  auto text = noted(to_string((*a)[2]), "text");
  if (!text) return fail(std::move(text.error()));
  auto set = value_of<PromptLibraryValue>(self).library.set(*id, *version, std::move(*text));
  if (!set) return fail(PyFailure::value_error(set.error().message()));
  return PyRef::none();
}

PyResult<PyRef> resolve_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"PromptLibrary.resolve()", {{"id", true}}, {}};
  auto hold = instance_of<PromptLibraryValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto id = noted(to_string((*a)[0]), "id");
  if (!id) return fail(std::move(id.error()));
  auto resolved = value_of<PromptLibraryValue>(self).library.resolve(*id);
  if (!resolved) return fail(PyFailure::value_error(resolved.error().message()));
  return make_str(resolved->text);
}

PyResult<PyRef> from_region_method(PyObject* /*cls*/, const CallArgs& call);

PyMethodDef methods[] = {
    {"set", method_cast(call_entry<&set_method>), METH_FASTCALL | METH_KEYWORDS,
     "set($self, id, version, text)\n--\n\nOverride prompt `id` with `text` (str) at `version` (int, 0 to\n"
     "4294967295), replacing any earlier override of it whatever its version.\n"
     "`id` is one of planner, execute, reflect, constraint_critic,\n"
     "acceptance_critic and proposer. Returns None.\n"
     "\n"
     "Raises:\n"
     "  ValueError: a negative `version` (\"version must not be negative, got\n"
     "    -1\"), or an `id` not among the six (\"unknown prompt id '...'\").\n"
     "  OverflowError: `version` above 4294967295.\n"
     "  TypeError: `id` or `text` is not a str, or `version` is not an int.\n"
     "  RuntimeError: the library is in use by another call (\"Already borrowed\")."},
    {"resolve", method_cast(call_entry<&resolve_method>), METH_FASTCALL | METH_KEYWORDS,
     "resolve($self, id)\n--\n\nThe prompt text the loop uses for `id` (str): the override `set` stored,\n"
     "or the shipped default.\n"
     "\n"
     "Raises:\n"
     "  ValueError: an `id` not among the six (\"unknown prompt id '...'\").\n"
     "  TypeError: `id` is not a str."},
    {"from_region", method_cast(call_entry<&from_region_method>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_region(memory, region)\n--\n\nA library built from the atoms of kind \"prompt\" in `region` of `memory`\n"
     "(a `Memory`): an atom whose payload names a prompt id (`{\"name\": \"planner\",\n"
     "\"version\": 2}`) overrides that prompt with its text, the highest version\n"
     "winning; other atoms are skipped.\n"
     "\n"
     "Raises:\n"
     "  ProgrammingError: `region` is not found or not attached, as `Memory.fetch`\n"
     "    raises it.\n"
     "  TypeError: `memory` is no `Memory`, or `region` is not a str."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.PromptLibrary",
    .doc = "PromptLibrary()\n--\n\nVersioned overrides for the loop's LLM prompts; unset ids use the shipped "
           "defaults.",
    .basicsize = sizeof(Instance<PromptLibraryValue>),
    .dealloc = dealloc_entry<&release_instance<PromptLibraryValue>>,
    .constructor = new_entry<&library_new>,
    .methods = methods,
});

PyResult<PyRef> from_region_method(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"PromptLibrary.from_region()", {{"memory", true}, {"region", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (!memory_class().is_instance((*a)[0])) {
    return fail(std::move(not_an_instance((*a)[0], "Memory")).with_note("while processing 'memory'"));
  }
  auto region = noted(to_string((*a)[1]), "region");
  if (!region) return fail(std::move(region.error()));
  auto library = memory_result(ai::PromptLibrary::from_region(*value_of<MemoryValue>((*a)[0]).engine, *region));
  if (!library) return fail(std::move(library.error()));
  return make_instance<PromptLibraryValue>(the_class.type(), PromptLibraryValue{std::move(*library)});
}

}  // namespace

PyClass& prompt_library_class() { return the_class; }

}  // namespace roz::python
