// Agent: the Python class that binds a memory region's belief graph, an
// LLM client, the tools, a budget and a configuration for the agent
// runtime.
//
// Everything is copied or shared at construction and never replaced: the
// budget and the configuration are copies (later changes to the Python
// settings objects do not reach the agent), the LLM client is shared with
// the LLMClient it came from (or is a bridge over a Python object), and
// the tools are moved out of the registry passed in. `run` and
// `run_discovery` release the interpreter lock for the whole run; every
// call back into Python takes it again through its bridge. A
// KeyboardInterrupt or SystemExit raised in a callback, or by a signal
// handler while the run waits, stops the run and is raised in place of its
// outcome (callback_escape.h).
#pragma once

#include <memory>
#include <string>

#include "ai/agent.h"
#include "mem/engine.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct AgentValue {
  std::shared_ptr<const ai::Agent> agent;
  std::string region;
  std::shared_ptr<mem::Memory> engine;
};

PyClass& agent_class();

}  // namespace roz::python
