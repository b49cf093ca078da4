#include "python/console_entries.h"

#include <string>
#include <vector>

#include "cli/shell.h"
#include "mcp/mcp_main.h"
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
  const int code = without_lock([&] { return mcp::mcp_main(*argv); });
  return checked(PyLong_FromLong(code));
}

}  // namespace roz::python
