#include "python/agent/discovery_goal.h"

#include "python/agent/goal_records.h"
#include "python/agent/record_fields.h"
#include "python/binding/arguments.h"

namespace roz::python {
namespace {

using Policy = ai::TraceEvictionPolicy;

PyResult<PyRef> goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{
      "DiscoveryGoal.__new__()",
      {{"goal", true}},
      {{"kind"}, {"baseline_score"}, {"archive_width"}, {"max_idle_rounds"}, {"max_mints"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto goal = record_argument<ai::Goal>((*a)[0], goal_class(), "goal");
  if (!goal) return fail(std::move(goal.error()));
  ai::DiscoveryGoal value;
  std::string kind = "construction";
  if ((*a)[1] != nullptr) {
    auto text = noted(to_string((*a)[1]), "kind");
    if (!text) return fail(std::move(text.error()));
    kind = std::move(*text);
  }
  if ((*a)[2] != nullptr) {
    auto score = noted(to_f64((*a)[2]), "baseline_score");
    if (!score) return fail(std::move(score.error()));
    value.baseline_score = *score;
  }
  if ((*a)[3] != nullptr) {
    auto width = to_count((*a)[3], "archive_width");
    if (!width) return fail(std::move(width.error()));
    value.archive_width = *width;
  }
  if ((*a)[4] != nullptr) {
    auto rounds = to_count32((*a)[4], "max_idle_rounds");
    if (!rounds) return fail(std::move(rounds.error()));
    value.max_idle_rounds = *rounds;
  }
  if ((*a)[5] != nullptr) {
    auto mints = to_count32((*a)[5], "max_mints");
    if (!mints) return fail(std::move(mints.error()));
    value.max_mints = *mints;
  }
  value.goal = **goal;
  auto parsed = parse_verified_kind(kind);
  if (!parsed) return fail(std::move(parsed.error()));
  value.kind = *parsed;
  return make_instance<ai::DiscoveryGoal>(type, std::move(value));
}

PyResult<PyRef> goal_field(PyObject* self) { return goal_to_object(value_of<ai::DiscoveryGoal>(self).goal); }
PyResult<PyRef> kind_field(PyObject* self) {
  return make_str(value_of<ai::DiscoveryGoal>(self).kind == ai::ArtifactKind::Lemma ? "lemma" : "construction");
}

PyGetSetDef goal_fields[] = {
    ROZ_FIELD("goal", "The goal seed (a `Goal`).", goal_field),
    ROZ_FIELD("kind", "The kind to mint: \"construction\" or \"lemma\".", kind_field),
    ROZ_FIELD("baseline_score", "The score a candidate must beat (float).",
              float_field<ai::DiscoveryGoal, double, &ai::DiscoveryGoal::baseline_score>),
    ROZ_FIELD("archive_width", "Candidates kept between rounds (int).",
              int_field<ai::DiscoveryGoal, std::uint64_t, &ai::DiscoveryGoal::archive_width>),
    ROZ_FIELD("max_idle_rounds", "Rounds without progress before stopping (int).",
              int_field<ai::DiscoveryGoal, std::uint32_t, &ai::DiscoveryGoal::max_idle_rounds>),
    ROZ_FIELD("max_mints", "Artifacts to mint before stopping (int).",
              int_field<ai::DiscoveryGoal, std::uint32_t, &ai::DiscoveryGoal::max_mints>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass goal_type({
    .qualified_name = "builtins.DiscoveryGoal",
    .doc = "DiscoveryGoal(goal, *, kind=\"construction\", baseline_score=0.0, archive_width=16, max_idle_rounds=5, "
           "max_mints=100)\n--\n\nConfigures a discovery search: a goal seed, the kind to mint, and the\n"
           "baseline/convergence bounds.\n"
           "\n"
           "Raises:\n"
           "  ValueError: a negative count (\"archive_width must not be negative, got\n"
           "    -1\", and so for `max_idle_rounds` and `max_mints`), or an unknown `kind`\n"
           "    (\"unknown verified kind '...' (construction|lemma)\").\n"
           "  OverflowError: `archive_width` past 64 bits, `max_idle_rounds` or\n"
           "    `max_mints` past 32.\n"
           "  TypeError: `goal` is not a `Goal`, or another argument of the wrong type.",
    .basicsize = sizeof(Instance<ai::DiscoveryGoal>),
    .dealloc = dealloc_entry<&release_instance<ai::DiscoveryGoal>>,
    .constructor = new_entry<&goal_new>,
    .properties = goal_fields,
});

PyResult<PyRef> keep_last_n(PyObject* cls, const CallArgs& call);
PyResult<PyRef> by_age(PyObject* cls, const CallArgs& call);
PyResult<PyRef> by_total_cost(PyObject* cls, const CallArgs& call);


constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef policy_methods[] = {
    {"keep_last_n", method_cast(call_entry<&keep_last_n>), kStatic,
     "keep_last_n(n)\n--\n\nKeep the `n` newest traces; delete the rest.\n"
     "\n"
     "Raises:\n"
     "  ValueError: a negative `n` (\"n must not be negative, got -1\").\n"
     "  OverflowError: `n` past 64 bits.\n"
     "  TypeError: `n` is not an int."},
    {"by_age", method_cast(call_entry<&by_age>), kStatic,
     "by_age(older_than_micros)\n--\n\nDelete traces older than `older_than_micros`.\n"
     "\n"
     "Raises:\n"
     "  ValueError: a negative age (\"older_than_micros must not be negative, got\n"
     "    -5\").\n"
     "  OverflowError: an age above 2**63 - 1.\n"
     "  TypeError: an age that is no int."},
    {"by_total_cost", method_cast(call_entry<&by_total_cost>), kStatic,
     "by_total_cost(max_cost_usd)\n--\n\nKeep newest traces within cumulative `max_cost_usd`; delete the rest."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass policy_type({
    .qualified_name = "builtins.TraceEvictionPolicy",
    .doc = "How `BeliefGraph.evict_traces` selects `llm_trace` atoms to forget.",
    .basicsize = sizeof(Instance<Policy>),
    .dealloc = dealloc_entry<&release_instance<Policy>>,
    .methods = policy_methods,
});

PyResult<PyRef> keep_last_n(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"TraceEvictionPolicy.keep_last_n()", {{"n", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto n = to_count((*a)[0], "n");
  if (!n) return fail(std::move(n.error()));
  return make_instance<Policy>(policy_type.type(), Policy{ai::TraceKeepLastN{*n}});
}

PyResult<PyRef> by_age(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"TraceEvictionPolicy.by_age()", {{"older_than_micros", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto micros = to_count63((*a)[0], "older_than_micros");
  if (!micros) return fail(std::move(micros.error()));
  return make_instance<Policy>(policy_type.type(), Policy{ai::TraceByAge{*micros}});
}

PyResult<PyRef> by_total_cost(PyObject* /*cls*/, const CallArgs& call) {
  static const Signature signature{"TraceEvictionPolicy.by_total_cost()", {{"max_cost_usd", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto cost = noted(to_f64((*a)[0]), "max_cost_usd");
  if (!cost) return fail(std::move(cost.error()));
  return make_instance<Policy>(policy_type.type(), Policy{ai::TraceByTotalCost{*cost}});
}



}  // namespace

PyClass& discovery_goal_class() { return goal_type; }
PyClass& trace_eviction_policy_class() { return policy_type; }

PyResult<ai::TraceEvictionPolicy> trace_eviction_policy_argument(PyObject* object, const char* name) {
  if (!policy_type.is_instance(object)) {
    return fail(not_an_instance(object, "TraceEvictionPolicy").with_note(std::string("while processing '") + name + "'"));
  }
  return value_of<Policy>(object);
}

}  // namespace roz::python
