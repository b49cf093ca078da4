#include "python/agent/belief_graph.h"

#include "python/memory/memory.h"

namespace roz::python {
namespace {

PyResult<PyRef> graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"BeliefGraph.__new__()", {{"memory", true}, {"region", true}}, {}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  if (!memory_class().is_instance((*a)[0])) {
    return fail(std::move(not_an_instance((*a)[0], "Memory")).with_note("while processing 'memory'"));
  }
  auto region = noted(to_string((*a)[1]), "region");
  if (!region) return fail(std::move(region.error()));
  auto engine = value_of<MemoryValue>((*a)[0]).engine;
  return make_instance<BeliefGraphValue>(type,
                                         BeliefGraphValue{std::make_shared<ai::BeliefGraph>(engine, *region)});
}

PyClass the_class({
    .qualified_name = "builtins.BeliefGraph",
    .doc = "BeliefGraph(memory, region)\n--\n\nTyped Belief-and-Goal graph over one memory region.",
    .basicsize = sizeof(Instance<BeliefGraphValue>),
    .dealloc = dealloc_entry<&release_instance<BeliefGraphValue>>,
    .constructor = new_entry<&graph_new>,
});

}  // namespace

PyClass& belief_graph_class() { return the_class; }

PyResult<PyRef> make_belief_graph(std::shared_ptr<mem::Memory> engine, std::string region) {
  return make_instance<BeliefGraphValue>(
      the_class.type(), BeliefGraphValue{std::make_shared<ai::BeliefGraph>(std::move(engine), std::move(region))});
}

PyResult<ai::AtomId> atom_id_argument(PyObject* object, const char* name) {
  auto id = noted(to_i64(object), name);
  if (!id) return fail(std::move(id.error()));
  return static_cast<ai::AtomId>(*id);
}

}  // namespace roz::python
