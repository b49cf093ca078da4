// The shell's reading loops and statement runners: `repl_loop` for a
// terminal (prompts, history, the init file and --cmd text, `.open`),
// `run_piped_input` for statements piped on standard input, the two
// statement executors and the output writer. Every reader gathers its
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

// True when any statement, dot command or reading failed.
bool run_piped_input(std::shared_ptr<core::Database> database, ShellSettings& settings);

// False when the init file stopped on a failure inside a transaction it
// began (the shell then exits non-zero without reading the terminal).
bool repl_loop(std::shared_ptr<core::Database> database, std::string path, platform::SecretBuffer passphrase,
               ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd);

}  // namespace roz::cli
