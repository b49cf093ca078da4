// AgentReport and DiscoveryReport: the immutable outcomes of Agent.run and
// Agent.run_discovery, copies of the runtime's reports. Only those two
// methods make them.
#pragma once

#include "ai/agent.h"
#include "ai/discovery.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& agent_report_class();
PyClass& discovery_report_class();

PyResult<PyRef> agent_report_to_object(ai::AgentReport report);
PyResult<PyRef> discovery_report_to_object(ai::DiscoveryReport report);

}  // namespace roz::python
