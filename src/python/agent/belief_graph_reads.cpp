// The reading methods of BeliefGraph. None writes to the region; each
// lists afresh and caches nothing.
#include "ai/audit_chain.h"
#include "ai/chain_replay.h"
#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/graph_ranking.h"
#include "ai/payload_fields.h"
#include "ai/self_model.h"
#include "ai/trace_readers.h"
#include <cmath>
#include <cstdlib>

#include "llm/json_fields.h"
#include "python/agent/belief_graph.h"
#include "python/agent/check_records.h"
#include "python/agent/goal_records.h"
#include "python/agent/llm_dicts.h"
#include "python/errors/agent_error_mapping.h"
#include "python/memory/atom_results.h"

namespace roz::python {
namespace {


PyResult<PyRef> id_and(ai::AtomId id, PyRef object) {
  auto key = py_int(static_cast<std::int64_t>(id));
  if (!key) return key;
  return checked(PyTuple_Pack(2, key->get(), object.get()));
}

// The goal status word of the goal's first goal_status atom, if any.
ai::GraphResult<std::optional<std::string>> goal_status_of(const ai::BeliefGraph& graph, ai::AtomId goal) {
  const sql::json::JsonValue filter = llm::make_object({{"goal_ref", llm::unsigned_number(goal)}});
  auto atoms = graph.fetch_kind("goal_status", filter, 1);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  if (atoms->empty()) return std::optional<std::string>{};
  const sql::json::JsonValue& payload = atoms->front().payload;
  if (auto ref = ai::payload_required_u64(payload, "goal_ref", "goal_status"); !ref) {
    return std::unexpected(std::move(ref.error()));
  }
  auto status = ai::payload_str(payload, "status", "goal_status");
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status != "active" && *status != "achieved" && *status != "abandoned") {
    return std::unexpected(ai::unknown_value("goal_status", "status", *status));
  }
  return std::optional<std::string>(std::move(*status));
}

double finite_number(const sql::json::JsonValue& payload, std::string_view key) {
  const sql::json::JsonValue* value = llm::member(payload, key);
  if (value == nullptr || !value->is_number()) return 0.0;
  char* end = nullptr;
  const double number = std::strtod(value->number_text().c_str(), &end);
  return std::isfinite(number) ? number : 0.0;
}

}  // namespace

PyResult<PyRef> graph_get_goal(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.get_goal()", {{"id", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto id = atom_id_argument(b->a[0], "id");
  if (!id) return fail(std::move(id.error()));
  auto goal = graph_result(ai::get_goal(*b->held.graph, *id));
  if (!goal) return fail(std::move(goal.error()));
  if (!*goal) return PyRef::none();
  return goal_to_object(std::move(**goal));
}

PyResult<PyRef> graph_get_goal_status(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.get_goal_status()", {{"goal_id", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto id = atom_id_argument(b->a[0], "goal_id");
  if (!id) return fail(std::move(id.error()));
  auto status = graph_result(goal_status_of(*b->held.graph, *id));
  if (!status) return fail(std::move(status.error()));
  if (!*status) return PyRef::none();
  return make_str(**status);
}

PyResult<PyRef> graph_get_task(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.get_task()", {{"id", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto id = atom_id_argument(b->a[0], "id");
  if (!id) return fail(std::move(id.error()));
  auto task = graph_result(ai::get_task(*b->held.graph, *id));
  if (!task) return fail(std::move(task.error()));
  if (!*task) return PyRef::none();
  return task_to_object(std::move(**task));
}

PyResult<PyRef> graph_tasks(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.tasks()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto tasks = graph_result(ai::tasks(*b->held.graph));
  if (!tasks) return fail(std::move(tasks.error()));
  return py_list_of(*tasks, [](const ai::TaskEntry& entry) -> PyResult<PyRef> {
    auto task = task_to_object(entry.second);
    if (!task) return task;
    return id_and(entry.first, std::move(*task));
  });
}

PyResult<PyRef> graph_top_scored(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.top_scored()", {{"kinds", true}, {"k", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto kinds = noted(to_string_list(b->a[0]), "kinds");
  if (!kinds) return fail(std::move(kinds.error()));
  auto k = to_count(b->a[1], "k");
  if (!k) return fail(std::move(k.error()));
  auto ranked = graph_result(ai::top_scored(*b->held.graph, *kinds, *k));
  if (!ranked) return fail(std::move(ranked.error()));
  return py_list_of(*ranked, [](const ai::ScoredAtom& atom) -> PyResult<PyRef> {
    auto id = py_int(static_cast<std::int64_t>(atom.id));
    if (!id) return id;
    auto text = make_str(atom.text);
    if (!text) return text;
    auto score = checked(PyFloat_FromDouble(atom.score));
    if (!score) return score;
    return checked(PyTuple_Pack(3, id->get(), text->get(), score->get()));
  });
}

PyResult<PyRef> graph_export_verified_artifact(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.export_verified_artifact()", {{"atom", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto id = atom_id_argument(b->a[0], "atom");
  if (!id) return fail(std::move(id.error()));
  auto atom = graph_result(b->held.graph->fetch_one(*id));
  if (!atom) return fail(std::move(atom.error()));
  if (!*atom || ((*atom)->kind != "verified_lemma" && (*atom)->kind != "verified_construction")) {
    return PyRef::none();
  }
  const ai::GraphAtom& found = **atom;
  VerifiedExport record;
  record.kind = found.kind;
  record.artifact = found.text;
  record.checker_id = ai::payload_opt_str(found.payload, "checker_id").value_or("");
  record.checker_version = ai::payload_opt_str(found.payload, "checker_version").value_or("");
  record.atom = static_cast<std::int64_t>(found.id);
  record.score = finite_number(found.payload, "score");
  record.checked_at_micros = static_cast<std::int64_t>(ai::payload_u64(found.payload, "checked_at_micros").value_or(0));
  return verified_export_to_object(std::move(record));
}

PyResult<PyRef> graph_recall_relevant(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.recall_relevant()", {{"query", true}, {"k", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto query = noted(to_string(b->a[0]), "query");
  if (!query) return fail(std::move(query.error()));
  auto k = to_count(b->a[1], "k");
  if (!k) return fail(std::move(k.error()));
  auto hits = graph_result(ai::recall_relevant(*b->held.graph, *query, *k, mem::RecallContext{}));
  if (!hits) return fail(std::move(hits.error()));
  return atom_hit_list(std::move(*hits));
}

PyResult<PyRef> graph_load_llm_traces(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.load_llm_traces()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto traces = graph_result(ai::load_llm_traces(*b->held.graph));
  if (!traces) return fail(std::move(traces.error()));
  return py_list_of(*traces, [](const ai::TraceEntry& entry) {
    return trace_pair_to_py(entry.request_hash, entry.response);
  });
}

PyResult<PyRef> graph_llm_model_id(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.llm_model_id()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto model = graph_result(ai::llm_model_id(*b->held.graph));
  if (!model) return fail(std::move(model.error()));
  if (!*model) return PyRef::none();
  return make_str(**model);
}

PyResult<PyRef> graph_verify_chain(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.verify_chain()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto report = graph_result(ai::verify_chain(*b->held.graph));
  if (!report) return fail(std::move(report.error()));
  return chain_report_to_object(std::move(*report));
}

PyResult<PyRef> graph_export_audit_trail(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.export_audit_trail()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto atoms = graph_result(b->held.graph->fetch_kind("audit", std::nullopt, ai::kAuditLimit + 1));
  if (!atoms) return fail(std::move(atoms.error()));
  if (atoms->size() > ai::kAuditLimit) {
    return fail(graph_error_to_pyerr(ai::GraphError::GraphTooLarge{"audit", ai::kAuditLimit}));
  }
  auto checks = graph_result(ai::audit_records(*atoms));
  if (!checks) return fail(std::move(checks.error()));
  return py_list_of(*checks, [](const ai::CoInstantiationCheck& check) { return check_to_object(check); });
}

PyResult<PyRef> graph_next_unblocked_tasks(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.next_unblocked_tasks()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto tasks = graph_result(ai::next_unblocked_tasks(*b->held.graph));
  if (!tasks) return fail(std::move(tasks.error()));
  return py_list_of(*tasks, [](const ai::TaskEntry& entry) -> PyResult<PyRef> {
    auto task = task_to_object(entry.second);
    if (!task) return task;
    return id_and(entry.first, std::move(*task));
  });
}

PyResult<PyRef> graph_current_self_model_id(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.current_self_model_id()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto head = graph_result(ai::self_model_head(*b->held.graph));
  if (!head) return fail(std::move(head.error()));
  if (!*head) return PyRef::none();
  return py_int(static_cast<std::int64_t>(**head));
}

PyResult<PyRef> graph_current_self_model(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.current_self_model()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto head = graph_result(ai::self_model_head(*b->held.graph));
  if (!head) return fail(std::move(head.error()));
  if (!*head) return PyRef::none();
  auto atom = graph_result(b->held.graph->fetch_one(**head));
  if (!atom) return fail(std::move(atom.error()));
  if (!*atom) return PyRef::none();
  auto identity = graph_result(ai::payload_str((*atom)->payload, "identity", "self_model"));
  if (!identity) return fail(std::move(identity.error()));
  return self_model_to_object(ai::SelfModel{std::move(*identity), ai::payload_u64((*atom)->payload, "goal_ref")});
}

PyResult<PyRef> graph_verify_self_model_chain(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.verify_self_model_chain()", {}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  if (auto head = graph_result(ai::verify_self_model_chain(*b->held.graph)); !head) return fail(std::move(head.error()));
  return PyRef::none();
}

PyResult<PyRef> graph_evidence_for_goal(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.evidence_for_goal()", {{"goal_id", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto goal = atom_id_argument(b->a[0], "goal_id");
  if (!goal) return fail(std::move(goal.error()));
  auto evidence = graph_result(ai::evidence_for_goal(*b->held.graph, *goal));
  if (!evidence) return fail(std::move(evidence.error()));
  return py_list_of(*evidence, [](const ai::Evidence& item) -> PyResult<PyRef> {
    auto source = make_str(item.source);
    if (!source) return source;
    auto content = make_str(item.content);
    if (!content) return content;
    return checked(PyTuple_Pack(2, source->get(), content->get()));
  });
}

PyResult<PyRef> graph_has_provenance(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.has_provenance()", {{"action_atom", true}, {"goal_ref", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto action = atom_id_argument(b->a[0], "action_atom");
  if (!action) return fail(std::move(action.error()));
  auto goal = atom_id_argument(b->a[1], "goal_ref");
  if (!goal) return fail(std::move(goal.error()));
  auto anchored = graph_result(ai::has_provenance(*b->held.graph, *action, *goal));
  if (!anchored) return fail(std::move(anchored.error()));
  return PyRef::boolean(*anchored);
}

}  // namespace roz::python
