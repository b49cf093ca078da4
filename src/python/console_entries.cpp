#include "python/console_entries.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/shell.h"
#include "python/binding/arguments.h"
#include "python/binding/gil.h"
#include "sync/shell_commands.h"

namespace roz::python {
namespace {

PyResult<std::vector<std::string>> argv_of(const char* display, const CallArgs& call) {
  const Signature signature{display, {{"argv", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  return noted(to_string_list((*a)[0]), "argv");
}

// Until the MCP server is part of the engine, its program says so and ends
// with a failure code.
std::uint32_t not_built(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s is not available yet in this build\n", program, what);
  return 1;
}

}  // namespace

PyResult<PyRef> cli_main_function(PyObject* /*module*/, const CallArgs& call) {
  auto argv = argv_of("cli_main()", call);
  if (!argv) return fail(std::move(argv.error()));
  sync::install_shell_commands();
  const std::uint32_t code = without_lock([&] { return cli::run_shell(std::move(*argv)); });
  return checked(PyLong_FromUnsignedLong(code));
}

PyResult<PyRef> mcp_main_function(PyObject* /*module*/, const CallArgs& call) {
  auto argv = argv_of("mcp_main()", call);
  if (!argv) return fail(std::move(argv.error()));
  const std::uint32_t code = without_lock([&] { return not_built("rozaradiz-mcp", "the MCP server"); });
  return checked(PyLong_FromUnsignedLong(code));
}

}  // namespace roz::python
