#include "python/agent/agent_config.h"

#include <cmath>
#include <memory>

#include "python/agent/prompt_library.h"
#include "python/agent/proposer.h"
#include "python/agent/verifier_bridge.h"
#include "python/agent/record_fields.h"
#include "python/binding/arguments.h"
#include "python/memory/edges.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

using ai::AgentBudget;
using ai::AgentConfig;

AgentConfig& config_of(PyObject* self) { return value_of<AgentConfigValue>(self).config; }

// A getter run under a shared hold, a setter under an exclusive one.
template <auto Read>
PyResult<PyRef> held_get(PyObject* self) {
  auto hold = instance_of<AgentConfigValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  return Read(config_of(self));
}

template <auto Write>
PyResult<void> held_set(PyObject* self, PyObject* value) {
  auto hold = instance_of<AgentConfigValue>(self)->borrow.exclusive();
  if (!hold) return fail(std::move(hold.error()));
  return Write(config_of(self), value);
}

template <auto Member>
PyResult<PyRef> read_u32(const AgentConfig& config) {
  return py_uint(config.*Member);
}

// A count setting, named in its refusal ("max_replans must not be negative, got -1").
template <auto Member, const char* Name>
PyResult<void> write_u32(AgentConfig& config, PyObject* value) {
  auto n = to_count32(value, Name);
  if (!n) return fail(std::move(n.error()));
  config.*Member = *n;
  return {};
}

PyResult<PyRef> read_seed(const AgentConfig& config) {
  if (!config.seed) return PyRef::none();
  return py_uint(*config.seed);
}
PyResult<void> write_seed(AgentConfig& config, PyObject* value) {
  if (value == Py_None) {
    config.seed.reset();
    return {};
  }
  auto n = noted(to_u64(value), "value");
  if (!n) return fail(std::move(n.error()));
  config.seed = *n;
  return {};
}

PyResult<PyRef> read_k(const AgentConfig& config) { return py_uint(config.recall_context_k); }
PyResult<void> write_k(AgentConfig& config, PyObject* value) {
  auto n = to_count(value, "recall_context_k");
  if (!n) return fail(std::move(n.error()));
  config.recall_context_k = *n;
  return {};
}

PyResult<PyRef> read_temperature(const AgentConfig& config) { return checked(PyFloat_FromDouble(config.temperature)); }
// Sent in every request of every run: a value no service takes is refused
// here, where it is given.
PyResult<void> write_temperature(AgentConfig& config, PyObject* value) {
  auto t = noted(to_f32(value), "value");
  if (!t) return fail(std::move(t.error()));
  if (!std::isfinite(*t) || *t < 0.0f) return fail(refused_value(value, "temperature", "must be finite and not negative"));
  config.temperature = *t;
  return {};
}

PyResult<PyRef> config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"AgentConfig.__new__()", {}, {}};
  if (auto a = bind(signature, args, kwargs); !a) return fail(std::move(a.error()));
  return make_instance<AgentConfigValue>(type);
}

// Binds `call` and runs `apply` on the configuration under an exclusive hold.
template <typename Apply>
PyResult<PyRef> config_method(PyObject* self, const CallArgs& call, const Signature& signature, Apply&& apply) {
  auto hold = instance_of<AgentConfigValue>(self)->borrow.exclusive();
  if (!hold) return fail(std::move(hold.error()));
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (auto r = apply(*a, config_of(self)); !r) return fail(std::move(r.error()));
  return PyRef::none();
}

PyResult<PyRef> set_weights(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.set_recall_context_weights()",
                                   {{"semantic", true}, {"keyword", true}, {"recency", true}, {"importance", true}},
                                   {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    static constexpr const char* kNames[] = {"semantic", "keyword", "recency", "importance"};
    float w[4];
    for (std::size_t i = 0; i < 4; ++i) {
      auto value = noted(to_f32(a[i]), kNames[i]);
      if (!value) return fail(std::move(value.error()));
      w[i] = *value;
    }
    config.recall_context.weights = mem::FusionWeights{w[0], w[1], w[2], w[3]};
    return {};
  });
}

PyResult<PyRef> set_graph_expand(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "AgentConfig.set_recall_context_graph_expand()", {{"depth", true}, {"edge_kinds", true}}, {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    auto depth = to_count(a[0], "depth");
    if (!depth) return fail(std::move(depth.error()));
    auto names = noted(to_string_list(a[1]), "edge_kinds");
    if (!names) return fail(std::move(names.error()));
    mem::GraphExpand expand;
    expand.depth = *depth;
    for (const std::string& name : *names) {
      auto kind = edge_kind_from_name(name);
      if (!kind) return fail(std::move(kind.error()));
      expand.edge_kinds.push_back(*kind);
    }
    config.recall_context.graph_expand = std::move(expand);
    return {};
  });
}

PyResult<PyRef> clear_graph_expand(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.clear_recall_context_graph_expand()", {}, {}};
  return config_method(self, call, signature, [](const BoundArgs&, AgentConfig& config) -> PyResult<void> {
    config.recall_context.graph_expand.reset();
    return {};
  });
}

PyResult<PyRef> set_kinds(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.set_recall_context_kinds()", {{"kinds", true}}, {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    auto kinds = noted(to_string_list(a[0]), "kinds");
    if (!kinds) return fail(std::move(kinds.error()));
    config.recall_context.kinds = std::move(*kinds);
    return {};
  });
}

PyResult<PyRef> set_as_of(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.set_recall_context_as_of()", {{"micros"}}, {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    if (!a.present(0)) {
      config.recall_context.as_of_micros.reset();
      return {};
    }
    auto micros = noted(to_i64(a[0]), "micros");
    if (!micros) return fail(std::move(micros.error()));
    config.recall_context.as_of_micros = *micros;
    return {};
  });
}

PyResult<PyRef> set_payload_filter(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.set_recall_context_payload_filter()", {{"payload_filter"}}, {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    if (!a.present(0)) {
      config.recall_context.payload_filter.reset();
      return {};
    }
    auto filter = py_to_json_value(a[0]);
    if (!filter) return fail(std::move(filter.error()));
    config.recall_context.payload_filter = std::move(*filter);
    return {};
  });
}

PyResult<PyRef> set_verifier(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.set_verifier()", {{"verifier", true}}, {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    auto verifier = verifier_from_py(a[0]);
    if (!verifier) return fail(std::move(verifier.error()));
    config.verifier = std::move(*verifier);
    return {};
  });
}

PyResult<PyRef> set_proposal_operator(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.set_proposal_operator()", {{"proposer", true}}, {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    auto proposer = proposal_operator_from_py(a[0]);
    if (!proposer) return fail(std::move(proposer.error()));
    config.proposal_operator = std::move(*proposer);
    return {};
  });
}

PyResult<PyRef> set_prompt_library(PyObject* self, const CallArgs& call) {
  static const Signature signature{"AgentConfig.set_prompt_library()", {{"library", true}}, {}};
  return config_method(self, call, signature, [](const BoundArgs& a, AgentConfig& config) -> PyResult<void> {
    if (!prompt_library_class().is_instance(a[0])) {
      return fail(std::move(not_an_instance(a[0], "PromptLibrary")).with_note("while processing 'library'"));
    }
    auto hold = instance_of<PromptLibraryValue>(a[0])->borrow.shared();
    if (!hold) return fail(std::move(hold.error()));
    config.prompt_library = std::make_shared<const ai::PromptLibrary>(value_of<PromptLibraryValue>(a[0]).library);
    return {};
  });
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef config_methods[] = {
    {"set_recall_context_weights", method_cast(call_entry<&set_weights>), kMethod,
     "set_recall_context_weights($self, semantic, keyword, recency, importance)\n--\n\nConfigure the always-on "
     "recall fusion weights used to inject context per subtask."},
    {"set_recall_context_graph_expand", method_cast(call_entry<&set_graph_expand>), kMethod,
     "set_recall_context_graph_expand($self, depth, edge_kinds)\n--\n\nExpand always-on context recall "
     "along graph edges: from each recalled atom,\nfollow edges of the kinds named in `edge_kinds` (a list of str; empty: every\n"
     "kind) up to `depth` hops. Returns None.\n"
     "\n"
     "Raises:\n"
     "  ValueError: a negative `depth` (\"depth must not be negative, got -1\"), or\n"
     "    an unknown edge kind.\n"
     "  OverflowError: `depth` past 64 bits.\n"
     "  TypeError: `edge_kinds` is not a list of str."},
    {"clear_recall_context_graph_expand", method_cast(call_entry<&clear_graph_expand>), kMethod,
     "clear_recall_context_graph_expand($self)\n--\n\nDisable graph expansion for always-on context recall."},
    {"set_recall_context_kinds", method_cast(call_entry<&set_kinds>), kMethod,
     "set_recall_context_kinds($self, kinds)\n--\n\nRestrict always-on context recall to these atom kinds (empty "
     "= no filter)."},
    {"set_recall_context_as_of", method_cast(call_entry<&set_as_of>), kMethod,
     "set_recall_context_as_of($self, micros=None)\n--\n\nGrade always-on context recall as of this microsecond "
     "timestamp (None = now)."},
    {"set_recall_context_payload_filter", method_cast(call_entry<&set_payload_filter>), kMethod,
     "set_recall_context_payload_filter($self, payload_filter=None)\n--\n\nRestrict always-on context recall to "
     "atoms matching a JSONB filter (None = no filter)."},
    {"set_verifier", method_cast(call_entry<&set_verifier>), kMethod,
     "set_verifier($self, verifier)\n--\n\nJudge goals (and discovery candidates) with `verifier`: an object whose\n"
     "`verify(request)` returns a verdict and, optionally, `score(request)` a\n"
     "score; `checker_id` and `checker_version` attributes, when both are\n"
     "present, are recorded as its attestation. Returns None.\n"
     "\n"
     "Raises:\n"
     "  TypeError: `verifier` has no callable `verify` (\"verifier must provide a\n"
     "    callable verify(request) method\"), or `checker_id` or `checker_version`\n"
     "    is not a str."},
    {"set_proposal_operator", method_cast(call_entry<&set_proposal_operator>), kMethod,
     "set_proposal_operator($self, proposer)\n--\n\nPropose discovery candidates with `proposer`: an `LlmProposer`, or an\n"
     "object whose `propose(context, completer)` returns a list of candidates\n"
     "(it may ask the agent's LLM through the `Completer`). Discovery needs a\n"
     "verifier too. Returns None.\n"
     "\n"
     "Raises:\n"
     "  TypeError: `proposer` is neither an `LlmProposer` nor an object with a\n"
     "    callable `propose`."},
    {"set_prompt_library", method_cast(call_entry<&set_prompt_library>), kMethod,
     "set_prompt_library($self, library)\n--\n\nOverride the loop's prompts."},
    {nullptr, nullptr, 0, nullptr},
};

#define ROZ_SETTING(name, read, write, doc) \
  {name, getter_entry<&held_get<&read>>, setter_entry<&held_set<&write>>, doc, nullptr}

constexpr char kDriftBound[] = "drift_bound";
constexpr char kMaxReplans[] = "max_replans";
constexpr char kMaxToolAttempts[] = "max_tool_attempts";
constexpr char kMaxReactSteps[] = "max_react_steps";
constexpr char kMaxRepairs[] = "max_repairs";

// Counts are ints of 0 to 4294967295: a negative one is a ValueError naming the
// setting, a larger one an OverflowError.
#define ROZ_COUNT_SETTING(member, name, doc) \
  ROZ_SETTING(name, read_u32<&AgentConfig::member>, (write_u32<&AgentConfig::member, name>), doc)

PyGetSetDef config_fields[] = {
    ROZ_SETTING("seed", read_seed, write_seed,
                "The seed of the run's sampling (int of 0 or more, or None for none; default 1)."),
    ROZ_COUNT_SETTING(drift_bound, kDriftBound,
                      "Violated checks a run tolerates before it ends \"drift_exceeded\" (int; default 5)."),
    ROZ_COUNT_SETTING(max_replans, kMaxReplans,
                      "Replans a run may make before it ends \"incomplete\" (int; default 3)."),
    ROZ_COUNT_SETTING(max_tool_attempts, kMaxToolAttempts,
                      "Attempts a tool call gets (int; default 3; 0 acts as 1; a tool that writes\nfiles or runs commands gets 1)."),
    ROZ_COUNT_SETTING(max_react_steps, kMaxReactSteps,
                      "Model turns a task gets before it fails (int; default 6)."),
    ROZ_COUNT_SETTING(max_repairs, kMaxRepairs,
                      "Repairs discovery tries on a rejected candidate (int; default 2)."),
    ROZ_SETTING("recall_context_k", read_k, write_k,
                "Atoms recalled into each task turn's context (int; default 5; 0 turns the recall off)."),
    ROZ_SETTING("temperature", read_temperature, write_temperature,
                "The sampling temperature of the loop's LLM calls (float of 0 or more;\ndefault 0.0; NaN, an "
                "infinity or a negative value is a ValueError)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ROZ_COUNT_SETTING
#undef ROZ_SETTING

PyClass config_type({
    .qualified_name = "builtins.AgentConfig",
    .doc = "AgentConfig()\n--\n\nAgent tuning plus the optional verifier, discovery proposal operator, and\nprompt "
           "overrides. Defaults mirror the engine's `AgentConfig::default`.\n"
           "\n"
           "Raises (when an attribute is set):\n"
           "  ValueError: a negative count (\"max_replans must not be negative, got -1\",\n"
           "    naming the attribute), or a `temperature` that is not finite or is\n"
           "    negative (\"temperature must be finite and not negative, got nan\").\n"
           "  OverflowError: a count above 4294967295 (`recall_context_k`: past 64 bits).\n"
           "  TypeError: a value of the wrong type.",
    .basicsize = sizeof(Instance<AgentConfigValue>),
    .dealloc = dealloc_entry<&release_instance<AgentConfigValue>>,
    .constructor = new_entry<&config_new>,
    .methods = config_methods,
    .properties = config_fields,
});

PyResult<PyRef> budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"AgentBudget.__new__()",
                                   {},
                                   {{"max_steps"}, {"max_tokens"}, {"max_wall_secs"}, {"max_cost_usd"},
                                    {"max_proposals"}, {"max_checker_calls"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  AgentBudget budget;
  // A bool is an int to the host, but True is no cap anyone means.
  auto not_bool = [&](std::size_t i, const char* name) -> PyResult<void> {
    if (!PyBool_Check((*a)[i])) return {};
    return fail(PyFailure::type_error(std::string(name) + " must be a number, not bool")
                    .with_note(std::string("while processing '") + name + "'"));
  };
  auto u32_cap = [&](std::size_t i, const char* name, std::uint32_t& out) -> PyResult<void> {
    if (!a->present(i)) return {};
    if (auto r = not_bool(i, name); !r) return r;
    auto n = to_count32((*a)[i], name);
    if (!n) return fail(std::move(n.error()));
    out = *n;
    return {};
  };
  auto u64_cap = [&](std::size_t i, const char* name, std::uint64_t& out) -> PyResult<void> {
    if (!a->present(i)) return {};
    if (auto r = not_bool(i, name); !r) return r;
    auto n = to_count((*a)[i], name);
    if (!n) return fail(std::move(n.error()));
    out = *n;
    return {};
  };
  PyResult<void> r = u32_cap(0, "max_steps", budget.max_steps);
  if (r) r = u64_cap(1, "max_tokens", budget.max_tokens);
  if (r) r = u64_cap(2, "max_wall_secs", budget.max_wall_secs);
  if (r && a->present(3)) {
    if (auto bool_cap = not_bool(3, "max_cost_usd"); !bool_cap) return fail(std::move(bool_cap.error()));
    auto cost = noted(to_f64((*a)[3]), "max_cost_usd");
    if (!cost) return fail(std::move(cost.error()));
    budget.max_cost_usd = *cost;
  }
  if (r) r = u32_cap(4, "max_proposals", budget.max_proposals);
  if (r) r = u32_cap(5, "max_checker_calls", budget.max_checker_calls);
  if (!r) return fail(std::move(r.error()));
  return make_instance<AgentBudget>(type, budget);
}

PyResult<PyRef> budget_cost(PyObject* self) {
  const auto& cost = value_of<AgentBudget>(self).max_cost_usd;
  if (!cost) return PyRef::none();
  return checked(PyFloat_FromDouble(*cost));
}

PyGetSetDef budget_fields[] = {
    ROZ_FIELD("max_steps", "Most model steps (int).", int_field<AgentBudget, std::uint32_t, &AgentBudget::max_steps>),
    ROZ_FIELD("max_tokens", "Most tokens (int).", int_field<AgentBudget, std::uint64_t, &AgentBudget::max_tokens>),
    ROZ_FIELD("max_wall_secs", "Most wall-clock seconds (int).",
              int_field<AgentBudget, std::uint64_t, &AgentBudget::max_wall_secs>),
    ROZ_FIELD("max_cost_usd", "Most spend in USD (float), or None for no cap.", budget_cost),
    ROZ_FIELD("max_proposals", "Most proposals (int).",
              int_field<AgentBudget, std::uint32_t, &AgentBudget::max_proposals>),
    ROZ_FIELD("max_checker_calls", "Most checker calls (int).",
              int_field<AgentBudget, std::uint32_t, &AgentBudget::max_checker_calls>),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass budget_type({
    .qualified_name = "builtins.AgentBudget",
    .doc = "AgentBudget(*, max_steps=None, max_tokens=None, max_wall_secs=None, max_cost_usd=None, "
           "max_proposals=None, max_checker_calls=None)\n--\n\nHard caps that abort a run (checked at every "
           "transition). Unset fields keep\ntheir defaults (50 steps / 1M tokens / 600s; cost uncapped).\n"
           "\n"
           "`max_cost_usd` takes any float and refuses no value of it: a negative,\n"
           "NaN or infinite cap is kept, and a run under it ends at once, having\n"
           "done nothing, with `terminated_by` \"invalid_cost_limit\" (0.0 and -0.0\n"
           "are caps: the run stops before its first step with \"budget_exceeded\").\n"
           "\n"
           "Raises:\n"
           "  ValueError: a negative count cap (\"max_steps must not be negative, got\n"
           "    -1\", and so for `max_tokens`, `max_wall_secs`, `max_proposals` and\n"
           "    `max_checker_calls`).\n"
           "  OverflowError: `max_tokens` or `max_wall_secs` past 64 bits, `max_steps`,\n"
           "    `max_proposals` or `max_checker_calls` past 32.\n"
           "  TypeError: a cap of the wrong type (a bool included: \"max_steps must be\n"
           "    a number, not bool\"), or a positional argument.",
    .basicsize = sizeof(Instance<AgentBudget>),
    .dealloc = dealloc_entry<&release_instance<AgentBudget>>,
    .constructor = new_entry<&budget_new>,
    .properties = budget_fields,
});

}  // namespace

PyClass& agent_config_class() { return config_type; }
PyClass& agent_budget_class() { return budget_type; }

}  // namespace roz::python
