// The shell's reading loops and statement runners: `repl_loop` for a
// terminal (prompts, history, `.open`), `run_piped_input` for statements
// piped on standard input, the init file and --cmd text that every run
// starts with, the two statement executors and the output writer. Every reader gathers its
// lines with StatementGatherer.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/settings.h"
#include "cli/statement_interrupt.h"
#include "core/database.h"
#include "platform/secret.h"
#include "sql/connection/connection.h"

namespace roz::cli {

// Opens (with `create`, creates) the database at `path` under
// `passphrase`, every other option at its default. On failure the storage
// error's message, or the report of memory that ran out.
std::expected<std::shared_ptr<core::Database>, std::string> open_database(const std::string& path,
                                                                          const platform::SecretBuffer& passphrase,
                                                                          bool create);

// "Run Time: {:.3}s" with the seconds since `start` (0 if the clock went back).
std::string run_time_text(std::chrono::steady_clock::time_point start);

// Writes the text and a line feed to the `.output` file, else standard
// output; the I/O error's text on failure.
std::optional<std::string> write_output(ShellSettings& settings, std::string_view text);

// A failure no statement reported, told on standard error without
// allocating: memory that ran out (`unnamed` says what was being done when
// the failure does not) or another exception.
void report_failure(const std::exception& failure, std::string_view unnamed, bool color = false);

void execute_and_print(sql::Connection& connection, std::string_view sql, ShellSettings& settings);
// As above without colour; false when the statement or writing failed.
bool run_piped_statement(sql::Connection& connection, std::string_view sql, ShellSettings& settings);

// What the --init file and then the --cmd text did, on the connection a run
// is about to use: `stopped` when a failure stopped the init file inside a
// transaction it began (the run then ends with status 1 and nothing more
// runs) or Ctrl-C stopped them (`interrupt` says so), `failed` when any of
// their statements or dot commands failed. A file that cannot be read is
// skipped; a quit or an `.open` in either does nothing.
struct StartupOutcome {
  bool stopped = false;
  bool failed = false;
};
StartupOutcome run_startup(core::Database& database, sql::Connection& connection, ShellSettings& settings,
                           const std::optional<std::string>& init, const std::optional<std::string>& cmd,
                           StatementInterrupt& interrupt);

// The init file and --cmd text first (run_startup), then the piped input.
// True when any of them, a statement, a dot command or reading failed.
// Ctrl-C stops the run at the step it reaches (`interrupt` then says the
// run was stopped): nothing after it runs, not even the unfinished
// statement at the end of the input.
bool run_piped_input(std::shared_ptr<core::Database> database, ShellSettings& settings,
                     const std::optional<std::string>& init, const std::optional<std::string>& cmd,
                     StatementInterrupt& interrupt);

// False when the init file stopped on a failure inside a transaction it
// began (the shell then exits non-zero without reading the terminal).
bool repl_loop(std::shared_ptr<core::Database> database, std::string path, platform::SecretBuffer passphrase,
               ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd);

}  // namespace roz::cli
