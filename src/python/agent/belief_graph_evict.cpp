// BeliefGraph.evict_guarded: the memory engine's evict over the graph's
// region, with purge_region refused while the region holds the audit,
// self-model or verified chains, unless forced; and evict_traces, the
// trace policy over the graph's llm_trace atoms.
#include <array>
#include <string_view>
#include <variant>

#include "ai/trace_eviction.h"
#include "python/agent/belief_graph.h"
#include "python/agent/discovery_goal.h"
#include "python/binding/gil.h"
#include "python/errors/agent_error_mapping.h"
#include "python/memory/eviction_policy.h"

namespace roz::python {
namespace {

ai::GraphResult<std::uint64_t> guarded_evict(const ai::BeliefGraph& graph, const mem::EvictionPolicy& policy,
                                             bool force) {
  if (std::holds_alternative<mem::EvictPurgeRegion>(policy) && !force) {
    static constexpr std::array<std::string_view, 4> kChains{"audit", "self_model", "verified_construction",
                                                             "verified_lemma"};
    for (std::string_view kind : kChains) {
      auto last = graph.memory().fetch_last(graph.region(), kind);
      if (!last) return ai::graph_failure(std::move(last.error()));
      if (*last) return ai::graph_failure(ai::GraphError::PurgeRefused{});
    }
  }
  auto removed = graph.memory().evict(graph.region(), policy);
  if (!removed) return ai::graph_failure(std::move(removed.error()));
  return *removed;
}

}  // namespace

PyResult<PyRef> graph_evict_guarded(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.evict_guarded()", {{"policy", true}, {"force"}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto policy = eviction_policy_argument(b->a[0], "policy");
  if (!policy) return fail(std::move(policy.error()));
  bool force = false;
  if (b->a[1] != nullptr) {
    auto given = noted(to_bool(b->a[1]), "force");
    if (!given) return fail(std::move(given.error()));
    force = *given;
  }
  auto removed = graph_result(without_lock([&] { return guarded_evict(*b->held.graph, *policy, force); }));
  if (!removed) return fail(std::move(removed.error()));
  return py_uint(*removed);
}

PyResult<PyRef> graph_evict_traces(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.evict_traces()", {{"policy", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto policy = trace_eviction_policy_argument(b->a[0], "policy");
  if (!policy) return fail(std::move(policy.error()));
  auto removed = graph_result(without_lock([&] { return ai::evict_traces(*b->held.graph, *policy); }));
  if (!removed) return fail(std::move(removed.error()));
  return py_uint(*removed);
}

}  // namespace roz::python
