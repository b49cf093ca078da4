// ToolRegistry: the Python staging area of the tools an Agent may call.
//
// It wraps one engine registry. Methods that change it hold the object
// exclusively and readers hold it shared, so re-entrant use (a property
// read by `register` calling back into the registry) raises instead of
// corrupting the map. An Agent takes every tool out, leaving it empty, and
// the registry remembers it: a later Agent given it is refused, so an
// agent never runs with a registry some earlier agent emptied.
#pragma once

#include "ai/tools/tool_registry.h"
#include "python/binding/py_class.h"

namespace roz::python {

struct ToolRegistryValue {
  ai::ToolRegistry registry;
  bool taken = false;
};

PyClass& tool_registry_class();
// Failed is OperationalError, the two other kinds ProgrammingError.
PyFailure tool_error_to_pyerr(const ai::ToolError& error);

}  // namespace roz::python
