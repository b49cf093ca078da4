// cli_main and mcp_main: the module functions behind the console programs
// `rozaradiz` (the shell) and `rozaradiz-mcp` (the MCP server). Each
// converts `argv` to a list of texts (a str is refused), releases the
// interpreter lock for the whole run and returns the exit code.
#pragma once

#include "python/binding/entry.h"

namespace roz::python {

PyResult<PyRef> cli_main_function(PyObject* module, const CallArgs& call);
PyResult<PyRef> mcp_main_function(PyObject* module, const CallArgs& call);

}  // namespace roz::python
