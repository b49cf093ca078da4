// The shell's reading loops and statement runners: `repl_loop` for a
// terminal (prompts, history, `.open`), `run_piped_input` for statements
// piped on standard input, the init file and --cmd text that every run
// starts with, the two statement executors and the output writer. Every reader gathers its
// lines with StatementGatherer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/settings.h"
#include "core/database.h"
#include "platform/secret.h"
#include "sql/connection/connection.h"

namespace roz::cli {

// "Run Time: {:.3}s" with the seconds since `start` (0 if the clock went back).
std::string run_time_text(std::chrono::steady_clock::time_point start);

// Writes the text and a line feed to the `.output` file, else standard
// output; the I/O error's text on failure.
std::optional<std::string> write_output(ShellSettings& settings, std::string_view text);

void execute_and_print(sql::Connection& connection, std::string_view sql, ShellSettings& settings);
// As above without colour; false when the statement or writing failed.
bool run_piped_statement(sql::Connection& connection, std::string_view sql, ShellSettings& settings);

// What the --init file and then the --cmd text did, on the connection a run
// is about to use: `stopped` when a failure stopped the init file inside a
// transaction it began (the run then ends with status 1 and nothing more
// runs), `failed` when any of their statements or dot commands failed. A
// file that cannot be read is skipped; a quit or an `.open` in either does
// nothing.
struct StartupOutcome {
  bool stopped = false;
  bool failed = false;
};
StartupOutcome run_startup(core::Database& database, sql::Connection& connection, ShellSettings& settings,
                           const std::optional<std::string>& init, const std::optional<std::string>& cmd);

// The init file and --cmd text first (run_startup), then the piped input.
// True when any of them, a statement, a dot command or reading failed.
bool run_piped_input(std::shared_ptr<core::Database> database, ShellSettings& settings,
                     const std::optional<std::string>& init, const std::optional<std::string>& cmd);

// False when the init file stopped on a failure inside a transaction it
// began (the shell then exits non-zero without reading the terminal).
bool repl_loop(std::shared_ptr<core::Database> database, std::string path, platform::SecretBuffer passphrase,
               ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd);

}  // namespace roz::cli
