// The recall methods of Memory and its reranker slot.
#include <cmath>

#include "mem/recall.h"
#include "mem/recall_profile.h"
#include "mem/rerank.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/atom_results.h"
#include "python/memory/edges.h"
#include "python/memory/memory.h"
#include "python/memory/payload_filter_check.h"
#include "python/memory/recall_options.h"
#include "python/memory/reranker_bridge.h"
#include "sql/types/ascii_text.h"

namespace roz::python {
namespace {

// Slots of the recall signatures after `region`: text, embedding, then the
// method's own numbers, then kinds and options.
struct QueryArgs {
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
};

PyResult<QueryArgs> query_args(const BoundArgs& a) {
  QueryArgs out;
  if (a.present(1)) {
    auto text = string_argument(a[1], "text");
    if (!text) return fail(std::move(text.error()));
    out.text = std::move(*text);
  }
  if (a.present(2)) {
    auto embedding = noted(to_f32_list(a[2]), "embedding");
    if (!embedding) return fail(std::move(embedding.error()));
    out.embedding = std::move(*embedding);
  }
  return out;
}

PyResult<std::uint64_t> count_argument(const BoundArgs& a, std::size_t slot, const char* name, std::uint64_t fallback) {
  if (a[slot] == nullptr) return fallback;
  return to_count(a[slot], name);
}

PyResult<float> lambda_argument(const BoundArgs& a, std::size_t slot) {
  if (a[slot] == nullptr) return 0.5f;
  return noted(to_f32(a[slot]), "lambda_mult");
}

// kinds and options, then step A: the query itself.
PyResult<mem::RecallQuery> build_query(QueryArgs args, std::uint64_t k, PyObject* kinds, PyObject* options) {
  mem::RecallQuery query;
  if (kinds != nullptr && kinds != Py_None) {
    auto names = noted(to_string_list(kinds), "kinds");
    if (!names) return fail(std::move(names.error()));
    query.kinds = std::move(*names);
  }
  const RecallOptionsValue* given = nullptr;
  if (options != nullptr && options != Py_None) {
    if (!recall_options_class().is_instance(options)) {
      return noted<mem::RecallQuery>(fail(not_an_instance(options, "RecallOptions")), "options");
    }
    given = &value_of<RecallOptionsValue>(options);
  }
  if (!args.text && !args.embedding) return fail(PyFailure::value_error("text= or embedding= is required"));
  if (args.embedding) {
    for (float component : *args.embedding) {
      if (!std::isfinite(component)) {
        return fail(PyFailure::value_error("embedding contains non-finite values (NaN or inf)"));
      }
    }
  }
  query.text = std::move(args.text);
  query.embedding = std::move(args.embedding);
  query.k = k;
  if (given != nullptr) {
    query.payload_filter = given->payload_filter;
    if (given->weights) query.weights = *given->weights;
    query.as_of_micros = given->as_of_micros;
    query.graph_expand = given->graph_expand;
    query.include_superseded = given->include_superseded;
  }
  return query;
}

// What recall and recall_mmr share: the region call, then text and
// embedding.
struct RecallCall {
  RegionCall c;
  QueryArgs query;
};

PyResult<RecallCall> recall_call(PyObject* self, const CallArgs& call, const Signature& signature) {
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto args = query_args(c->a);
  if (!args) return fail(std::move(args.error()));
  return RecallCall{std::move(*c), std::move(*args)};
}

PyResult<PyRef> hits_result(mem::Result<std::vector<mem::AtomHit>> hits) {
  auto released = memory_result(std::move(hits));
  if (!released) return fail(std::move(released.error()));
  return atom_hit_list(std::move(*released));
}

}  // namespace

PyResult<PyRef> memory_recall(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.recall()", {{"region", true}}, {{"text"}, {"embedding"}, {"k"}, {"kinds"}, {"options"}}, "recalling atoms"};
  auto r = recall_call(self, call, signature);
  if (!r) return fail(std::move(r.error()));
  auto& [c, args] = *r;
  const BoundArgs& a = c.a;
  auto k = count_argument(a, 3, "k", 10);
  if (!k) return fail(std::move(k.error()));
  auto query = build_query(std::move(args), *k, a[4], a[5]);
  if (!query) return fail(std::move(query.error()));
  return hits_result(without_lock([&] {
    return after_payload_filter_check(*c.held.engine, c.region, query->payload_filter,
                                      [&] { return c.held.engine->recall(c.region, std::move(*query)); });
  }));
}

PyResult<PyRef> memory_profile(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.profile()",
                                   {{"region", true}},
                                   {{"text"}, {"embedding"}, {"k"}, {"kinds"}, {"options"}, {"edge_limit"}}};
  auto r = recall_call(self, call, signature);
  if (!r) return fail(std::move(r.error()));
  auto& [c, args] = *r;
  const BoundArgs& a = c.a;
  auto k = count_argument(a, 3, "k", 10);
  if (!k) return fail(std::move(k.error()));
  auto query = build_query(std::move(args), *k, a[4], a[5]);
  if (!query) return fail(std::move(query.error()));
  auto edge_limit = count_argument(a, 6, "edge_limit", 500);
  if (!edge_limit) return fail(std::move(edge_limit.error()));
  auto profile = memory_result(without_lock([&] {
    return after_payload_filter_check(*c.held.engine, c.region, query->payload_filter,
                                      [&] { return c.held.engine->profile(c.region, std::move(*query), *edge_limit); });
  }));
  if (!profile) return fail(std::move(profile.error()));
  auto dict = new_dict();
  if (!dict) return dict;
  auto atoms = atom_hit_list(std::move(profile->atoms));
  if (!atoms) return atoms;
  if (auto set = dict_set_object(dict->get(), "atoms", std::move(*atoms)); !set) return fail(std::move(set.error()));
  auto edges = edge_dict_list(profile->edges);
  if (!edges) return edges;
  if (auto set = dict_set_object(dict->get(), "edges", std::move(*edges)); !set) return fail(std::move(set.error()));
  if (auto set = dict_set_bool(dict->get(), "edges_truncated", profile->edges_truncated); !set) {
    return fail(std::move(set.error()));
  }
  return dict;
}

PyResult<PyRef> memory_recall_mmr(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.recall_mmr()",
      {{"region", true}},
      {{"text"}, {"embedding"}, {"k"}, {"fetch_k"}, {"lambda_mult"}, {"kinds"}, {"options"}},
      "recalling atoms"};
  auto r = recall_call(self, call, signature);
  if (!r) return fail(std::move(r.error()));
  auto& [c, args] = *r;
  const BoundArgs& a = c.a;
  auto k = count_argument(a, 3, "k", 4);
  if (!k) return fail(std::move(k.error()));
  auto fetch_k = count_argument(a, 4, "fetch_k", 20);
  if (!fetch_k) return fail(std::move(fetch_k.error()));
  auto lambda = lambda_argument(a, 5);
  if (!lambda) return fail(std::move(lambda.error()));
  auto query = build_query(std::move(args), *fetch_k, a[6], a[7]);
  if (!query) return fail(std::move(query.error()));
  const mem::MmrRequest request{*k, *lambda};
  return hits_result(without_lock([&] {
    return after_payload_filter_check(*c.held.engine, c.region, query->payload_filter, [&] {
      return mem::recall_mmr(*c.held.engine, c.region, std::move(*query), request);
    });
  }));
}

PyResult<PyRef> memory_preflight_mmr(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.preflight_mmr()", {{"region", true}}, {{"k"}, {"fetch_k"}, {"lambda_mult"}}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto k = count_argument(c->a, 1, "k", 4);
  if (!k) return fail(std::move(k.error()));
  auto fetch_k = count_argument(c->a, 2, "fetch_k", 20);
  if (!fetch_k) return fail(std::move(fetch_k.error()));
  auto lambda = lambda_argument(c->a, 3);
  if (!lambda) return fail(std::move(lambda.error()));
  auto checked_mmr = memory_result(
      without_lock([&] { return mem::preflight_mmr(*c->held.engine, c->region, *k, *fetch_k, *lambda); }));
  if (!checked_mmr) return fail(std::move(checked_mmr.error()));
  return PyRef::none();
}

PyResult<PyRef> memory_set_reranker(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.set_reranker()", {{"reranker", true}}, {{"strategy"}, {"rrf_k"}}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto held = memory_call(self);
  if (!held) return fail(std::move(held.error()));
  std::string strategy_text = "rrf";
  if ((*a)[1] != nullptr) {
    auto given = string_argument((*a)[1], "strategy");
    if (!given) return fail(std::move(given.error()));
    strategy_text = std::move(*given);
  }
  float rrf_k = 20.0f;
  if ((*a)[2] != nullptr) {
    auto given = noted(to_f32((*a)[2]), "rrf_k");
    if (!given) return fail(std::move(given.error()));
    rrf_k = *given;
  }
  auto reranker = reranker_from_py((*a)[0]);
  if (!reranker) return fail(std::move(reranker.error()));
  const std::string lowered = sql::ascii_lower(strategy_text);
  mem::RerankStrategy strategy;
  if (lowered == "rrf") {
    if (!std::isfinite(rrf_k) || !(rrf_k > 0.0f)) {
      return fail(PyFailure::value_error("rrf_k must be finite and greater than zero"));
    }
    strategy = mem::RerankStrategy::rrf(rrf_k);
  } else if (lowered == "replace") {
    strategy = mem::RerankStrategy::replace();
  } else {
    return fail(PyFailure::value_error("unknown rerank strategy '" + lowered + "' (replace|rrf)"));
  }
  held->engine->set_reranker(std::move(*reranker), strategy);
  return PyRef::none();
}

PyResult<PyRef> memory_clear_reranker(PyObject* self) {
  auto held = memory_call(self);
  if (!held) return fail(std::move(held.error()));
  held->engine->clear_reranker();
  return PyRef::none();
}

}  // namespace roz::python
