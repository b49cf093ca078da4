// PyToolBridge: a Python object with `name`, `description`, an optional
// `input_schema` and a `call` method serving as an agent tool.
//
// The descriptor is read once, at registration; `call` is looked up afresh on
// every call, which takes the interpreter lock on whatever thread the run
// loop calls from. A str result is the tool's text; anything else is
// written as compact JSON with sorted keys. A Python exception becomes the
// tool's Failed error, "{qualified type name}: {str(exc)}". The bridge
// holds one strong reference to the object, given back through the
// pending-release list when it is dropped without the lock.
#pragma once

#include <memory>

#include "ai/tools/agent_tool.h"
#include "python/binding/failure.h"

namespace roz::python {

// Reads the descriptor from `object` (borrowed), raising what reading raises;
// lock held.
PyResult<std::unique_ptr<ai::AgentTool>> tool_from_py(PyObject* object);

}  // namespace roz::python
