// Test hooks of the agent and LLM bindings: the dict conversions and the
// Python bridges driven directly, without an agent run.
#pragma once

#include "python/binding/failure.h"

namespace roz::python {

PyResult<void> export_agent_test_hooks(PyObject* module);

}  // namespace roz::python
