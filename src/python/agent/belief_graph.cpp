#include "python/agent/belief_graph.h"

#include "ai/audit_chain.h"
#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/graph_records.h"
#include "ai/self_model.h"
#include "llm/float_text.h"
#include "llm/json_fields.h"
#include "python/agent/check_records.h"
#include "python/agent/goal_records.h"
#include "python/binding/gil.h"
#include "python/errors/agent_error_mapping.h"
#include "python/memory/memory.h"
#include "python/sql/database.h"
#include "python/sql/value_conversion.h"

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


PyResult<PyRef> id_result(ai::GraphResult<ai::AtomId> result) {
  auto id = graph_result(std::move(result));
  if (!id) return fail(std::move(id.error()));
  return py_int(static_cast<std::int64_t>(*id));
}

PyResult<PyRef> none_result(ai::GraphResult<void> result) {
  if (auto r = graph_result(std::move(result)); !r) return fail(std::move(r.error()));
  return PyRef::none();
}

PyResult<std::string> text_argument(PyObject* object, const char* name) { return noted(to_string(object), name); }

PyResult<PyRef> add_goal(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.add_goal()", {{"goal", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto goal = record_argument<ai::Goal>(b->a[0], goal_class(), "goal");
  if (!goal) return fail(std::move(goal.error()));
  return id_result(without_lock([&, goal = **goal] { return ai::add_goal(*b->held.graph, goal); }));
}

PyResult<PyRef> add_task(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.add_task()", {{"task", true}, {"deps", true}, {"goal_id", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto task = record_argument<ai::Task>(b->a[0], task_class(), "task");
  if (!task) return fail(std::move(task.error()));
  auto items = noted(to_sequence(b->a[1]), "deps");
  if (!items) return fail(std::move(items.error()));
  std::vector<ai::AtomId> deps;
  for (const PyRef& item : *items) {
    auto id = atom_id_argument(item.get(), "deps");
    if (!id) return fail(std::move(id.error()));
    deps.push_back(*id);
  }
  auto goal = atom_id_argument(b->a[2], "goal_id");
  if (!goal) return fail(std::move(goal.error()));
  return id_result(without_lock([&, task = **task] { return ai::add_task(*b->held.graph, task, deps, *goal); }));
}

// A hypothesis refines its goal; its confidence is both scores of the atom.
ai::GraphResult<ai::AtomId> store_hypothesis(const ai::BeliefGraph& graph, const Hypothesis& hypothesis,
                                             ai::AtomId goal) {
  mem::AtomInput atom = ai::record_draft(
      "hypothesis", hypothesis.summary,
      llm::make_object({{"summary", llm::text(hypothesis.summary)}, {"confidence", llm::float_json(hypothesis.confidence)}}));
  atom.score = hypothesis.confidence;
  atom.confidence = hypothesis.confidence;
  const mem::AtomLink refines[] = {{static_cast<std::int64_t>(goal), mem::EdgeKind::Refines}};
  return graph.remember_linked(atom, refines);
}

PyResult<PyRef> add_hypothesis(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "BeliefGraph.add_hypothesis()", {{"hypothesis", true}, {"refines_goal", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto hypothesis = record_argument<Hypothesis>(b->a[0], hypothesis_class(), "hypothesis");
  if (!hypothesis) return fail(std::move(hypothesis.error()));
  auto goal = atom_id_argument(b->a[1], "refines_goal");
  if (!goal) return fail(std::move(goal.error()));
  return id_result(without_lock([&, hypothesis = **hypothesis] { return store_hypothesis(*b->held.graph, hypothesis, *goal); }));
}

PyResult<PyRef> add_evidence(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.add_evidence()", {{"evidence", true}, {"supports", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto evidence = record_argument<ai::Evidence>(b->a[0], evidence_class(), "evidence");
  if (!evidence) return fail(std::move(evidence.error()));
  auto supports = atom_id_argument(b->a[1], "supports");
  if (!supports) return fail(std::move(supports.error()));
  return id_result(without_lock([&, evidence = **evidence] { return ai::add_evidence(*b->held.graph, evidence, *supports); }));
}

PyResult<PyRef> add_reflection(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.add_reflection()", {{"reflection", true}, {"about", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto reflection = record_argument<ai::Reflection>(b->a[0], reflection_class(), "reflection");
  if (!reflection) return fail(std::move(reflection.error()));
  auto about = atom_id_argument(b->a[1], "about");
  if (!about) return fail(std::move(about.error()));
  return id_result(without_lock([&, reflection = **reflection] { return ai::add_reflection(*b->held.graph, reflection, *about); }));
}

PyResult<PyRef> add_candidate(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.add_candidate()", {{"artifact", true}, {"score", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto artifact = text_argument(b->a[0], "artifact");
  if (!artifact) return fail(std::move(artifact.error()));
  auto score = noted(to_f64(b->a[1]), "score");
  if (!score) return fail(std::move(score.error()));
  return id_result(without_lock([&] { return ai::add_candidate(*b->held.graph, *artifact, *score); }));
}

PyResult<PyRef> add_verified_artifact(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.add_verified_artifact()",
                                   {{"candidate_atom", true},
                                    {"kind", true},
                                    {"checker_id", true},
                                    {"checker_version", true},
                                    {"score", true}},
                                   {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto candidate = atom_id_argument(b->a[0], "candidate_atom");
  if (!candidate) return fail(std::move(candidate.error()));
  auto kind = text_argument(b->a[1], "kind");
  if (!kind) return fail(std::move(kind.error()));
  auto checker_id = text_argument(b->a[2], "checker_id");
  if (!checker_id) return fail(std::move(checker_id.error()));
  auto checker_version = text_argument(b->a[3], "checker_version");
  if (!checker_version) return fail(std::move(checker_version.error()));
  auto score = noted(to_f64(b->a[4]), "score");
  if (!score) return fail(std::move(score.error()));
  auto parsed = parse_verified_kind(*kind);
  if (!parsed) return fail(std::move(parsed.error()));
  const ai::Attestation attestation{std::move(*checker_id), std::move(*checker_version)};
  return id_result(without_lock([&] { return ai::add_verified_artifact(*b->held.graph, *candidate, *parsed, attestation, *score); }));
}

PyResult<PyRef> set_goal_status(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.set_goal_status()", {{"goal_id", true}, {"status", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto goal = atom_id_argument(b->a[0], "goal_id");
  if (!goal) return fail(std::move(goal.error()));
  auto text = text_argument(b->a[1], "status");
  if (!text) return fail(std::move(text.error()));
  auto status = parse_goal_status(*text);
  if (!status) return fail(std::move(status.error()));
  return none_result(without_lock([&] { return ai::set_goal_status(*b->held.graph, *goal, *status); }));
}

PyResult<PyRef> update_task(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.update_task()", {{"id", true}, {"task", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto id = atom_id_argument(b->a[0], "id");
  if (!id) return fail(std::move(id.error()));
  auto task = record_argument<ai::Task>(b->a[1], task_class(), "task");
  if (!task) return fail(std::move(task.error()));
  return none_result(without_lock([&, task = **task] { return ai::update_task(*b->held.graph, *id, task); }));
}

PyResult<PyRef> set_task_status(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.set_task_status()", {{"id", true}, {"status", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto id = atom_id_argument(b->a[0], "id");
  if (!id) return fail(std::move(id.error()));
  auto text = text_argument(b->a[1], "status");
  if (!text) return fail(std::move(text.error()));
  auto status = parse_task_status(*text);
  if (!status) return fail(std::move(status.error()));
  return none_result(without_lock([&] { return ai::set_task_status(*b->held.graph, *id, *status); }));
}

PyResult<PyRef> record_task_failure(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.record_task_failure()", {{"id", true}, {"error", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto id = atom_id_argument(b->a[0], "id");
  if (!id) return fail(std::move(id.error()));
  auto error = text_argument(b->a[1], "error");
  if (!error) return fail(std::move(error.error()));
  return none_result(without_lock([&] { return ai::record_task_failure(*b->held.graph, *id, *error); }));
}

PyResult<PyRef> set_self_model(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.set_self_model()", {{"self_model", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto model = record_argument<ai::SelfModel>(b->a[0], self_model_class(), "self_model");
  if (!model) return fail(std::move(model.error()));
  return id_result(without_lock([&, model = **model] { return ai::set_self_model(*b->held.graph, model); }));
}

PyResult<PyRef> supersede_self_model(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.supersede_self_model()", {{"self_model", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto model = record_argument<ai::SelfModel>(b->a[0], self_model_class(), "self_model");
  if (!model) return fail(std::move(model.error()));
  return id_result(without_lock([&, model = **model] { return ai::supersede_self_model(*b->held.graph, model); }));
}

PyResult<PyRef> record_check(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.record_check()", {{"check", true}, {"action_atom", true}}, {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto check = record_argument<ai::CoInstantiationCheck>(b->a[0], check_class(), "check");
  if (!check) return fail(std::move(check.error()));
  auto action = atom_id_argument(b->a[1], "action_atom");
  if (!action) return fail(std::move(action.error()));
  return id_result(without_lock([&, check = **check] { return ai::record_check(*b->held.graph, check, *action); }));
}

PyResult<PyRef> record_llm_call(PyObject* self, const CallArgs& call) {
  static const Signature signature{"BeliefGraph.record_llm_call()",
                                   {{"request_hash", true}, {"model_id", true}, {"response", true}, {"cost_usd"},
                                    {"prompt"}},
                                   {}};
  auto b = graph_method(self, call, signature);
  if (!b) return fail(std::move(b.error()));
  auto hash = text_argument(b->a[0], "request_hash");
  if (!hash) return fail(std::move(hash.error()));
  auto model = text_argument(b->a[1], "model_id");
  if (!model) return fail(std::move(model.error()));
  auto response = noted(py_to_json_value(b->a[2]), "response");
  if (!response) return fail(std::move(response.error()));
  std::optional<double> cost;
  if (b->a.present(3)) {
    auto value = noted(to_f64(b->a[3]), "cost_usd");
    if (!value) return fail(std::move(value.error()));
    cost = *value;
  }
  std::optional<sql::json::JsonValue> prompt;
  if (b->a.present(4)) {
    auto value = noted(py_to_json_value(b->a[4]), "prompt");
    if (!value) return fail(std::move(value.error()));
    prompt = std::move(*value);
  }
  return id_result(without_lock([&] { return ai::record_llm_call(*b->held.graph, *hash, *model, *response, cost, prompt); }));
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;
#define ROZ_METHOD(name, body, doc) {name, method_cast(call_entry<&body>), kMethod, doc}

// The refusals every method shares: the region, and reading or writing it.
#define ROZ_GRAPH_RAISES                                                          \
  "  ProgrammingError: the region does not exist, or is not attached in this\n"   \
  "    engine (`Memory.attach_existing_region`).\n"                               \
  "  OperationalError: the work was cancelled (\"the operation was cancelled\";\n" \
  "    a write waits for another thread's writer until a token installed with\n" \
  "    `Database.set_cancel` ends the wait), or the file failed.\n"
#define ROZ_GOAL_REF_RAISES                                                        \
  "  DataError: its `goal_ref` names no live atom (\"atom {id} is not live in\n"   \
  "    region ...\") or one that is not a goal (\"atom {id} in region ... is\n"     \
  "    not a goal: its kind is ...\"); nothing is written.\n"
#define ROZ_WRITE_ON(what)                                                        \
  "  DataError: " what " is not a live atom of the region (\"atom {id} is not\n" \
  "    live in region ...\"); nothing is written.\n"

PyMethodDef methods[] = {
    ROZ_METHOD(
        "add_goal", add_goal,
        "add_goal($self, goal)\n--\n\nStore `goal` (a `Goal`) as an immutable goal atom. Returns its atom id (int).\n"
        "\n"
        "Raises:\n"
        "  TypeError: `goal` is not a `Goal`.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("add_task", add_task,
               "add_task($self, task, deps, goal_id)\n--\n\nStore `task` (a `Task`) as a task atom refining the goal "
               "`goal_id` (int),\nwith a depends_on edge to each atom id in `deps` (a sequence of int).\nReturns the "
               "task's atom id (int).\n"
               "\n"
               "Raises:\n"
               "  TypeError: `task` is not a `Task`, or an id is not an int.\n"
               ROZ_WRITE_ON("`goal_id` or an id of `deps`") ROZ_GRAPH_RAISES),
    ROZ_METHOD("add_hypothesis", add_hypothesis,
               "add_hypothesis($self, hypothesis, refines_goal)\n--\n\nStore `hypothesis` (a `Hypothesis`) refining "
               "the goal `refines_goal` (int).\nReturns its atom id (int).\n"
               "\n"
               "Raises:\n"
               "  TypeError: `hypothesis` is not a `Hypothesis`.\n"
               ROZ_WRITE_ON("`refines_goal`") ROZ_GRAPH_RAISES),
    ROZ_METHOD("add_evidence", add_evidence,
               "add_evidence($self, evidence, supports)\n--\n\nStore `evidence` (an `Evidence`) derived from the atom "
               "`supports` (int).\nReturns its atom id (int).\n"
               "\n"
               "Raises:\n"
               "  TypeError: `evidence` is not an `Evidence`.\n"
               ROZ_WRITE_ON("`supports`") ROZ_GRAPH_RAISES),
    ROZ_METHOD("add_reflection", add_reflection,
               "add_reflection($self, reflection, about)\n--\n\nStore `reflection` (a `Reflection`) derived from the "
               "atom `about` (int).\nReturns its atom id (int).\n"
               "\n"
               "Raises:\n"
               "  TypeError: `reflection` is not a `Reflection`.\n"
               ROZ_WRITE_ON("`about`") ROZ_GRAPH_RAISES),
    ROZ_METHOD("add_candidate", add_candidate,
               "add_candidate($self, artifact, score)\n--\n\nStore the candidate `artifact` (str) with `score` (float, "
               "finite; it is\nalso the atom's importance). Returns its atom id (int).\n"
               "\n"
               "Raises:\n"
               "  DataError: `score` is not finite (\"atom importance must be finite\").\n"
               "  TypeError: an argument of the wrong type.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("add_verified_artifact", add_verified_artifact,
               "add_verified_artifact($self, candidate_atom, kind, checker_id, checker_version, score)\n--\n\nMint a "
               "checker-verified artifact. `kind` is `construction`|`lemma`; the\n`checker_id`/`checker_version` "
               "form the attestation stamped onto the atom.\n"
               "\n"
               "`candidate_atom` (int): the atom it verifies, any live atom of the\n"
               "region (a candidate, usually), whose text the artifact takes;\n"
               "`checker_id`, `checker_version` (str); `score` (float, finite). Returns\n"
               "the new atom's id (int).\n"
               "\n"
               "Raises:\n"
               "  ValueError: an unknown `kind` (\"unknown verified kind ...\n"
               "    (construction|lemma)\").\n"
               "  ProgrammingError: no live atom of the region has the id `candidate_atom`\n"
               "    (\"candidate atom {id} not found\").\n"
               "  DataError: `score` is not finite.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("set_goal_status", set_goal_status,
               "set_goal_status($self, goal_id, status)\n--\n\nRecord the goal `goal_id` (int) as `status`: "
               "\"active\", \"achieved\" or\n\"abandoned\" (any letter case). Returns None.\n"
               "\n"
               "Raises:\n"
               "  ValueError: an unknown `status` (\"unknown goal status '...'\n"
               "    (active|achieved|abandoned)\").\n"
               "  DataError: `goal_id` names no live atom (\"atom {id} is not live in\n"
               "    region ...\") or one that is not a goal (\"atom {id} in region ... is\n"
               "    not a goal: its kind is ...\"); nothing is written.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD(
        "update_task", update_task,
        "update_task($self, id, task)\n--\n\nReplace the stored task `id` (int) by `task` (a `Task`). Returns None.\n"
        "\n"
        "Raises:\n"
        "  TypeError: `task` is not a `Task`.\n"
        "  DataError: `id` is not a live, mutable atom (\"atom {id} is not live and\n"
        "    mutable in region ...\").\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("set_task_status", set_task_status,
               "set_task_status($self, id, status)\n--\n\nSet task `id` (int) to `status` (str): \"pending\", "
               "\"in_progress\",\n\"done\" or \"failed\", in any letter case (\"InProgress\" too). Returns "
               "None.\n"
               "\n"
               "Raises:\n"
               "  ValueError: an unknown `status`.\n"
               "  ProgrammingError: `id` names no live atom (\"task {id} not found\") or an\n"
               "    atom of another kind (\"malformed task payload: ...\").\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("record_task_failure", record_task_failure,
               "record_task_failure($self, id, error)\n--\n\nMark task `id` (int) failed with `error` (str) as its "
               "last error and\ncount the attempt. Returns None.\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: `id` names no live atom (\"task {id} not found\") or an\n"
               "    atom of another kind (\"malformed task payload: ...\").\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("set_self_model", set_self_model,
               "set_self_model($self, self_model)\n--\n\nWrite the initial self-model (write-once; raises if one "
               "exists).\n\nRaises ProgrammingError (\"a self-model already exists; it is write-once\n(use "
               "supersede_self_model)\") when one exists: later versions go through\n`supersede_self_model`.\n"
               "\n"
               "`self_model` (a `SelfModel`). Returns None.\n"
               "\n"
               "Raises:\n"
               "  TypeError: `self_model` is not a `SelfModel`.\n"
               ROZ_GOAL_REF_RAISES ROZ_GRAPH_RAISES),
    ROZ_METHOD("supersede_self_model", supersede_self_model,
               "supersede_self_model($self, self_model)\n--\n\nAppend a new self-model version superseding the "
               "current head.\n\nThe head is read and the version stored while no other write runs, so\n"
               "calls through any handles and threads build one chain.\n"
               "\n"
               "`self_model` (a `SelfModel`). Returns None.\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: there is no self-model yet (\"no self-model exists to\n"
               "    supersede; call set_self_model first\").\n"
               "  IntegrityError: the version chain is not single-headed.\n"
               "  TypeError: `self_model` is not a `SelfModel`.\n"
               ROZ_GOAL_REF_RAISES ROZ_GRAPH_RAISES),
    ROZ_METHOD("record_check", record_check,
               "record_check($self, check, action_atom)\n--\n\nRecord a co-instantiation check as an immutable, "
               "hash-linked audit atom.\n"
               "\n"
               "`check` (a `CoInstantiationCheck`); `action_atom` (int): the action it\n"
               "checks. Returns the audit atom's id (int).\n"
               "\n"
               "Raises:\n"
               "  TypeError: `check` is not a `CoInstantiationCheck`.\n"
               "  ProgrammingError: the check's goal or self-model is missing or mutable\n"
               "    (\"goal {id} not found\", \"... is mutable; co-instantiation anchors\n"
               "    must be immutable\").\n"
               ROZ_WRITE_ON("`action_atom`") ROZ_GRAPH_RAISES),
    ROZ_METHOD("record_llm_call", record_llm_call,
               "record_llm_call($self, request_hash, model_id, response, cost_usd=None, prompt=None)\n--\n\nRecord "
               "an LLM call as an immutable `llm_trace` atom (for deterministic replay).\n"
               "\n"
               "`request_hash`, `model_id` (str); `response` (a reply dict); `cost_usd`\n"
               "(float); `prompt`: any JSON value. Returns the atom's id (int).\n"
               "\n"
               "Raises:\n"
               "  TypeError, ValueError: an argument of the wrong type, or a value that is\n"
               "    not JSON.\n"
               "  DataError: `cost_usd` is not finite or is negative (\"trace cost must be\n"
               "    finite and not negative\"); nothing is stored.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("evict_guarded", graph_evict_guarded,
               "evict_guarded($self, policy, force=False)\n--\n\nEvict by policy; refuses `purge_region` unless "
               "`force=True` (it would\ndestroy the audit/self-model chain). Returns the number removed.\n"
               "\n"
               "`policy` (an `EvictionPolicy`); `force` (bool).\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: `purge_region` without `force` (\"eviction refused:\n"
               "    PurgeRegion would destroy the audit/self-model chain ...\").\n"
               "  TypeError: `policy` is not an `EvictionPolicy`.\n"
               "  DataError: the policy's threshold is out of range.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("evict_traces", graph_evict_traces,
               "evict_traces($self, policy)\n--\n\nForce-delete `llm_trace` atoms by policy (never the "
               "audit/self-model).\n"
               "\n"
               "`policy` (a `TraceEvictionPolicy`: `by_age`, `by_total_cost`,\n"
               "`keep_last_n`). Returns the number removed (int).\n"
               "\n"
               "Raises:\n"
               "  TypeError: `policy` is not a `TraceEvictionPolicy`.\n"
               "  DataError: a `by_total_cost` cap that is not finite or is negative\n"
               "    (\"trace cost cap must be finite and not negative\"); nothing is deleted.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("get_goal", graph_get_goal,
               "get_goal($self, id)\n--\n\nThe goal atom `id` (int) as a `Goal`, or None when there is no such "
               "atom;\nraises ProgrammingError when `id` names an atom of another kind (\"malformed\ngoal payload: "
               "...\"); and as every method:\n"
               "\n"
               "Raises:\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("get_goal_status", graph_get_goal_status,
               "get_goal_status($self, goal_id)\n--\n\nThe newest status of goal `goal_id` (int): \"active\", "
               "\"achieved\" or\n\"abandoned\", or None when none was recorded.\n"
               "\n"
               "Raises:\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("get_task", graph_get_task,
               "get_task($self, id)\n--\n\nThe task atom `id` (int) as a `Task`, or None when there is no such atom.\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: `id` names an atom of another kind (\"malformed task\n"
               "    payload: ...\").\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("tasks", graph_tasks,
               "tasks($self)\n--\n\nEvery task of the graph as `(id, Task)` tuples, in id order.\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: a stored task is malformed.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("next_unblocked_tasks", graph_next_unblocked_tasks,
               "next_unblocked_tasks($self)\n--\n\nPending tasks whose every dependency is `done` (a pure DAG walk), "
               "as\n`(id, Task)` tuples.\n"
               "\n"
               "Raises: as `tasks` (ProgrammingError, OperationalError)."),
    ROZ_METHOD("current_self_model_id", graph_current_self_model_id,
               "current_self_model_id($self)\n--\n\nThe atom id (int) of the current self-model, or None "
               "before\n`set_self_model`.\n"
               "\n"
               "Raises:\n"
               "  IntegrityError: the version chain is not single-headed.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD(
        "current_self_model", graph_current_self_model,
        "current_self_model($self)\n--\n\nThe current self-model as a `SelfModel`, or None before `set_self_model`.\n"
        "\n"
        "Raises: as `current_self_model_id`, and ProgrammingError for a malformed\n"
        "stored self-model."),
    ROZ_METHOD("verify_self_model_chain", graph_verify_self_model_chain,
               "verify_self_model_chain($self)\n--\n\nCheck that the self-model versions form one chain with a single "
               "head:\nthe newest 64 versions and the supersedes edges into them. Returns\nNone; raises "
               "IntegrityError (\"self-model version chain is not\nsingle-headed (corruption)\") when they do not; "
               "and as every\nmethod:\n"
               "\n"
               "Raises:\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("top_scored", graph_top_scored,
               "top_scored($self, kinds, k)\n--\n\nTop `k` atoms across `kinds` by payload score, as `(id, text, "
               "score)`.\n"
               "\n"
               "`kinds` (a sequence of str); `k` (int, 0 or more). Returns a list of\n"
               "tuples, highest score first.\n"
               "\n"
               "Raises:\n"
               "  ValueError: a negative `k` (\"k must not be negative, got -1\").\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD(
        "export_verified_artifact", graph_export_verified_artifact,
        "export_verified_artifact($self, atom)\n--\n\nThe verified artifact atom `atom` (int) as a `VerifiedExport` "
        "(text,\nscore, checker and check time), or None when `atom` is not a verified\nartifact.\n"
        "\n"
        "Raises:\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("evidence_for_goal", graph_evidence_for_goal,
               "evidence_for_goal($self, goal_id)\n--\n\n`(source, content)` evidence for tasks refining `goal_id` "
               "(excludes audit atoms).\n"
               "\n"
               "Returns a list of tuples of str; none for an unknown goal.\n"
               "\n"
               "Raises:\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("recall_relevant", graph_recall_relevant,
               "recall_relevant($self, query, k)\n--\n\nSemantically recall the `k` most relevant "
               "evidence/fact/reflection atoms.\n"
               "\n"
               "`query` (str); `k` (int, 0 or more). Returns a list of `AtomHit`, most\n"
               "relevant first.\n"
               "\n"
               "Raises:\n"
               "  ValueError: a negative `k` (\"k must not be negative, got -1\").\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("load_llm_traces", graph_load_llm_traces,
               "load_llm_traces($self)\n--\n\nRecorded LLM calls as `(request_hash, response)` pairs, in id order.\n"
               "\n"
               "Raises:\n"
               "  ProgrammingError: a stored trace is malformed.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD(
        "llm_model_id", graph_llm_model_id,
        "llm_model_id($self)\n--\n\nThe model id (str) of the recorded LLM calls, or None when none is\nrecorded.\n"
        "\n"
        "Raises:\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("has_provenance", graph_has_provenance,
               "has_provenance($self, action_atom, goal_ref)\n--\n\nTrue if `action_atom` is structurally anchored "
               "to the immutable `goal_ref`.\n"
               "\n"
               "`action_atom`, `goal_ref` (int). Returns a bool: False too for ids that\n"
               "name no atom.\n"
               "\n"
               "Raises:\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("verify_chain", graph_verify_chain,
               "verify_chain($self)\n--\n\nReplay the audit chain, recomputing every hash; breaches are returned as "
               "data.\n"
               "\n"
               "Returns a `ChainReport` (`valid`, `total_checks`, `breaches`).\n"
               "\n"
               "Raises:\n"
               "  OperationalError: the chain holds more than 1000000 audit atoms.\n" ROZ_GRAPH_RAISES),
    ROZ_METHOD("export_audit_trail", graph_export_audit_trail,
               "export_audit_trail($self)\n--\n\nThe audit atoms in chain order, as a list of "
               "`CoInstantiationCheck`\nrecords. Raises OperationalError (\"belief graph exceeds 1000000 ... "
               "atoms\")\nwhen the chain holds more than 1000000 audit atoms; and as every method:\n"
               "\n"
               "Raises:\n" ROZ_GRAPH_RAISES),
    {nullptr, nullptr, 0, nullptr},
};

#undef ROZ_METHOD
#undef ROZ_GRAPH_RAISES
#undef ROZ_WRITE_ON
#undef ROZ_GOAL_REF_RAISES

PyClass the_class({
    .qualified_name = "builtins.BeliefGraph",
    .doc = "BeliefGraph(memory, region)\n--\n\nTyped Belief-and-Goal graph over one memory region.\n"
           "\n"
           "`memory` (a `Memory`); `region` (str): the region its goals, tasks,\n"
           "hypotheses, evidence, reflections, self-model and audit chain live in.\n"
           "The region is looked up at each call, not here: a missing or unattached\n"
           "one raises ProgrammingError from the first method called.\n"
           "\n"
           "Raises TypeError when `memory` is not a `Memory` or `region` not a str.",
    .basicsize = sizeof(Instance<BeliefGraphValue>),
    .dealloc = dealloc_entry<&release_instance<BeliefGraphValue>>,
    .constructor = new_entry<&graph_new>,
    .methods = methods,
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

PyResult<GraphCall> graph_call(PyObject* self) {
  auto hold = instance_of<BeliefGraphValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  ai::BeliefGraph* graph = value_of<BeliefGraphValue>(self).graph.get();
  if (auto here = check_opener_process(*graph->memory().database()); !here) return fail(std::move(here.error()));
  return GraphCall{std::move(*hold), graph};
}

PyResult<GraphMethodCall> graph_method(PyObject* self, const CallArgs& call, const Signature& signature) {
  auto held = graph_call(self);
  if (!held) return fail(std::move(held.error()));
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  return GraphMethodCall{std::move(*a), std::move(*held)};
}

}  // namespace roz::python
