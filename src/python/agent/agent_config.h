// AgentConfig and AgentBudget as Python objects.
//
// AgentConfig is mutable: scalar settings are attributes, structured ones
// change through its set_ methods; setters hold the object exclusively and
// getters shared, so a setter racing an Agent constructor that is copying
// the configuration raises "Already borrowed". The prompt overrides and the
// recall context can only be written. AgentBudget is fixed at construction.
#pragma once

#include "ai/agent_config.h"
#include "ai/budget.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct AgentConfigValue {
  ai::AgentConfig config;
};

PyClass& agent_config_class();
PyClass& agent_budget_class();

}  // namespace roz::python
