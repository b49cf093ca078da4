#include "python/console_entries.h"

#include <string>
#include <vector>

#include "cli/shell.h"
#include "cli/sync_hooks.h"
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

// A sync dot command as the shell calls it, its lines going to the shell's
// writer.
template <auto Command>
bool shell_sync_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                        cli::Writer& out) {
  return Command(args, database, connection, [&out](std::string_view text) { out.write(text); });
}

void install_sync_commands() {
  cli::install_sync_commands(cli::SyncCommands{&shell_sync_command<&sync::sync_command>,
                                               &shell_sync_command<&sync::listen_command>,
                                               &shell_sync_command<&sync::keygen_command>,
                                               &shell_sync_command<&sync::nodeid_command>});
}

}  // namespace

PyResult<PyRef> cli_main_function(PyObject* /*module*/, const CallArgs& call) {
  auto argv = argv_of("cli_main()", call);
  if (!argv) return fail(std::move(argv.error()));
  install_sync_commands();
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
