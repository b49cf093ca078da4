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
#include "python/binding/dict_helpers.h"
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

// What a method holds for its length: the handle shared, and the graph.
struct GraphCall {
  BorrowFlag::Shared hold;
  const ai::BeliefGraph* graph;
};
PyResult<GraphCall> graph_call(PyObject* self);
// A method's bound arguments and its held graph.
struct GraphMethodCall {
  BoundArgs a;
  GraphCall held;
};
PyResult<GraphMethodCall> graph_method(PyObject* self, const CallArgs& call, const Signature& signature);

// The guarded eviction (belief_graph_evict.cpp).
PyResult<PyRef> graph_evict_guarded(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_evict_traces(PyObject* self, const CallArgs& call);

// The reading methods (belief_graph_reads.cpp).
PyResult<PyRef> graph_get_goal(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_get_goal_status(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_get_task(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_tasks(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_top_scored(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_export_verified_artifact(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_recall_relevant(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_load_llm_traces(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_llm_model_id(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_verify_chain(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_export_audit_trail(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_next_unblocked_tasks(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_current_self_model_id(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_current_self_model(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_verify_self_model_chain(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_evidence_for_goal(PyObject* self, const CallArgs& call);
PyResult<PyRef> graph_has_provenance(PyObject* self, const CallArgs& call);




}  // namespace roz::python
