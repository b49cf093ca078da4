#include "python/agent/agent.h"

#include <iostream>

#include "python/agent/agent_config.h"
#include "python/agent/agent_reports.h"
#include "python/agent/discovery_goal.h"
#include "python/agent/belief_graph.h"
#include "python/agent/llm_bridge.h"
#include "python/agent/llm_client.h"
#include "python/binding/arguments.h"
#include "python/binding/callback_escape.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/errors/agent_run_errors.h"
#include "python/memory/memory.h"
#include "python/sql/database.h"
#include "python/tools/tool_registry.h"

namespace roz::python {
namespace {

PyFailure wrong_type(PyObject* object, const char* wanted, const char* name) {
  return std::move(not_an_instance(object, wanted)).with_note(std::string("while processing '") + name + "'");
}

PyResult<std::shared_ptr<const llm::LlmClient>> client_of(PyObject* llm) {
  if (llm_client_class().is_instance(llm)) return value_of<LlmClientValue>(llm).client;
  auto model = get_attr(llm, "model_id");
  if (!model) return fail(std::move(model.error()));
  auto text = noted(to_string(model->get()), "llm");
  if (!text) return fail(std::move(text.error()));
  return std::shared_ptr<const llm::LlmClient>(make_llm_bridge(std::move(*text), llm));
}

PyResult<PyRef> agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Agent.__new__()",
                                   {{"memory", true}, {"region", true}, {"llm", true}},
                                   {{"tools"}, {"budget"}, {"config"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  if (!memory_class().is_instance((*a)[0])) return fail(wrong_type((*a)[0], "Memory", "memory"));
  auto region = noted(to_string((*a)[1]), "region");
  if (!region) return fail(std::move(region.error()));
  PyObject* tools = a->present(3) ? (*a)[3] : nullptr;
  PyObject* budget = a->present(4) ? (*a)[4] : nullptr;
  PyObject* config = a->present(5) ? (*a)[5] : nullptr;
  if (tools != nullptr && !tool_registry_class().is_instance(tools)) {
    return fail(wrong_type(tools, "ToolRegistry", "tools"));
  }
  if (budget != nullptr && !agent_budget_class().is_instance(budget)) {
    return fail(wrong_type(budget, "AgentBudget", "budget"));
  }
  if (config != nullptr && !agent_config_class().is_instance(config)) {
    return fail(wrong_type(config, "AgentConfig", "config"));
  }
  std::optional<BorrowFlag::Shared> config_hold;
  if (config != nullptr) {
    auto hold = instance_of<AgentConfigValue>(config)->borrow.shared();
    if (!hold) return fail(std::move(hold.error()));
    config_hold.emplace(std::move(*hold));
  }
  auto engine = value_of<MemoryValue>((*a)[0]).engine;
  auto client = client_of((*a)[2]);
  if (!client) return fail(std::move(client.error()));
  ai::ToolRegistry own_tools;
  std::optional<BorrowFlag::Exclusive> tools_hold;
  if (tools != nullptr) {
    auto hold = instance_of<ToolRegistryValue>(tools)->borrow.exclusive();
    if (!hold) return fail(std::move(hold.error()));
    tools_hold.emplace(std::move(*hold));
    if (value_of<ToolRegistryValue>(tools).taken) {
      return fail(PyFailure::value_error(
                      "this ToolRegistry's tools were given to an earlier Agent; build a new registry")
                      .with_note("while processing 'tools'"));
    }
  }
  ai::ToolRegistry& registry = tools != nullptr ? value_of<ToolRegistryValue>(tools).registry : own_tools;
  const ai::AgentBudget copied_budget = budget != nullptr ? value_of<ai::AgentBudget>(budget) : ai::AgentBudget{};
  ai::AgentConfig copied_config = config != nullptr ? value_of<AgentConfigValue>(config).config : ai::AgentConfig{};
  auto graph = std::make_shared<const ai::BeliefGraph>(engine, *region);
  auto agent = std::make_shared<const ai::Agent>(std::move(*client), std::move(graph), registry,
                                                 std::move(copied_config), copied_budget);
  if (tools != nullptr) value_of<ToolRegistryValue>(tools).taken = true;
  return make_instance<AgentValue>(type, AgentValue{std::move(agent), std::move(*region), std::move(engine)});
}

PyResult<PyRef> graph_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Agent.graph()", {}, {}};
  if (auto a = bind(signature, call); !a) return fail(std::move(a.error()));
  const AgentValue& agent = value_of<AgentValue>(self);
  return make_belief_graph(agent.engine, agent.region);
}

PyResult<PyRef> run_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Agent.run()", {{"prompt", true}}, {}, "running the agent"};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto prompt = noted(to_string((*a)[0]), "prompt");
  if (!prompt) return fail(std::move(prompt.error()));
  if (auto here = check_opener_process(*value_of<AgentValue>(self).engine->database()); !here) {
    return fail(std::move(here.error()));
  }
  std::shared_ptr<const ai::Agent> agent = value_of<AgentValue>(self).agent;
  CallbackEscape interrupt;
  const llm::InterruptCheck interrupted = [&] { return interrupt.poll(); };
  auto report = without_lock([&] { return agent->run(*prompt, interrupted); });
  if (auto kept = interrupt.take()) return fail(std::move(*kept));
  if (!report) return fail(agent_error_to_pyerr(report.error()));
  return agent_report_to_object(std::move(*report));
}

PyResult<PyRef> run_discovery_method(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Agent.run_discovery()", {{"goal", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  if (!discovery_goal_class().is_instance((*a)[0])) return fail(wrong_type((*a)[0], "DiscoveryGoal", "goal"));
  const ai::DiscoveryGoal goal = value_of<ai::DiscoveryGoal>((*a)[0]);
  if (auto here = check_opener_process(*value_of<AgentValue>(self).engine->database()); !here) {
    return fail(std::move(here.error()));
  }
  std::shared_ptr<const ai::Agent> agent = value_of<AgentValue>(self).agent;
  CallbackEscape interrupt;
  const llm::InterruptCheck interrupted = [&] { return interrupt.poll(); };
  auto report = without_lock([&] { return agent->run_discovery(goal, std::cerr, interrupted); });
  if (auto kept = interrupt.take()) return fail(std::move(*kept));
  if (!report) return fail(agent_error_to_pyerr(report.error()));
  return discovery_report_to_object(std::move(*report));
}

PyMethodDef methods[] = {
    {"run", method_cast(call_entry<&run_method>), METH_FASTCALL | METH_KEYWORDS,
     "run($self, prompt)\n--\n\nRun the cognition loop on `prompt` to a terminal state.\n"
     "\n"
     "`prompt` (str): what the run is to achieve. The model plans it as a goal\n"
     "and tasks, each task is run (with tool calls) and checked, and every step\n"
     "is written to the region's belief graph, all under the budget. Returns an\n"
     "`AgentReport`: `terminated_by` (\"success\", \"incomplete\",\n"
     "\"drift_exceeded\", \"budget_exceeded\", ...), `budget_exceeded` (the cap\n"
     "that fired), `tasks_done`, `final_answer`, `goal_id`, `chain_valid`. A\n"
     "budget stop is not an exception: it ends the run with a report.\n"
     "\n"
     "Raises:\n"
     "  LlmError: a model call failed (an HTTP error, a time-out, a reply that\n"
     "    cannot be read) or a Python model's `complete` raised.\n"
     "  AgentError: the run cannot go on (\"agent: ...\": this thread has a\n"
     "    transaction open (a BEGIN), refused before the run starts; another run\n"
     "    is in progress on the region, the submitted plan lacks its goal, a task\n"
     "    left by an earlier run refines no goal); or its model calls could not be\n"
     "    stored (\"failed to persist LLM traces ...\", ending \": out of memory\n"
     "    while ...\" when memory ran out), when `recovery` holds the unstored\n"
     "    calls and `storage_error` the storage failure.\n"
     "  ProgrammingError, DataError, IntegrityError, OperationalError: the\n"
     "    belief graph's or the memory engine's error, by its cause (the region\n"
     "    is not attached, a stored record is malformed, the file failed); a\n"
     "    cancel is OperationalError \"the operation was cancelled\", with\n"
     "    `recovery` too when it stopped a model call from being stored.\n"
     "  InternalError: a failure the module did not foresee (its text says\n"
     "    what failed).\n"
     "  KeyboardInterrupt: Ctrl-C while the run works.\n"
     "What the run wrote before an error stays in the region."},
    {"run_discovery", method_cast(call_entry<&run_discovery_method>), METH_FASTCALL | METH_KEYWORDS,
     "run_discovery($self, goal)\n--\n\nRun a discovery search for `goal` (a `DiscoveryGoal`): propose candidates,\n"
     "check them with the configured verifier and mint the verified ones. Returns a\n"
     "`DiscoveryReport`; raises TypeError when `goal` is not a `DiscoveryGoal`, and\n"
     "AgentError as `run` does (inside this thread's open transaction too)."},
    {"graph", method_cast(call_entry<&graph_method>), METH_FASTCALL | METH_KEYWORDS,
     "graph($self)\n--\n\nA read/write view of the agent's belief graph\n"
     "\n"
     "Returns a new `BeliefGraph` over the agent's memory and region (each call\n"
     "a new object), for reading the goals, tasks, evidence and audit chain of\n"
     "its runs."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.Agent",
    .doc = "Agent(memory, region, llm, *, tools=None, budget=None, config=None)\n--\n\nA single-agent cognition "
           "runtime over one memory region.\n"
           "\n"
           "`memory` (a `Memory`) and `region` (str): the region that holds the\n"
           "agent's belief graph; the region is not looked up until a run, and like\n"
           "the `Memory` the agent keeps the database file open and locked while it\n"
           "lives. `llm`: an `LLMClient`, or any object with a `model_id` (str) and\n"
           "`complete(request)` returning a reply dict. `tools`: a `ToolRegistry`,\n"
           "whose tools the agent takes, leaving it empty (it cannot be given to\n"
           "another Agent: build a new registry for each); the built-in\n"
           "`request_replan` tool is added unless one of that name is given.\n"
           "`budget`: an `AgentBudget` (by default 50 steps, 1000000 tokens, 600\n"
           "seconds, no cost cap). `config`: an `AgentConfig` (verifier, proposal\n"
           "operator, prompt overrides, recall settings). Budget and configuration\n"
           "are copied: later changes to those objects do not reach the agent.\n"
           "\n"
           "Raises TypeError for an argument of the wrong type, AttributeError\n"
           "when `llm` is not an `LLMClient` and has no `model_id`, and ValueError\n"
           "for a `tools` registry an earlier Agent took.",
    .basicsize = sizeof(Instance<AgentValue>),
    .dealloc = dealloc_entry<&release_instance<AgentValue>>,
    .constructor = new_entry<&agent_new>,
    .methods = methods,
});

}  // namespace

PyClass& agent_class() { return the_class; }

}  // namespace roz::python
