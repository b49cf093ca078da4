// BeliefGraph: the Python handle on the agent runtime's belief graph over
// one memory region.
//
// The handle holds the runtime's graph state (the region name as given, a
// shared reference to the memory engine, and the chain-head and self-model
// head caches), behind a shared pointer because the caches' mutexes cannot
// move. Unlike the Memory methods, no method releases the interpreter
// lock: a region's Python embedder then runs on the calling thread, which
// already holds it. Writes are split across the file by what they write;
// the reads are in belief_graph_reads.cpp.
#pragma once

#include <memory>

#include "ai/belief_graph.h"
#include "python/binding/arguments.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct BeliefGraphValue {
  std::shared_ptr<ai::BeliefGraph> graph;
};

PyClass& belief_graph_class();
// A new handle with empty caches (Agent.graph).
PyResult<PyRef> make_belief_graph(std::shared_ptr<mem::Memory> engine, std::string region);

// An atom id argument: the host's integer conversion to signed 64 bits.
PyResult<ai::AtomId> atom_id_argument(PyObject* object, const char* name);




}  // namespace roz::python
