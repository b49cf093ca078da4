// The shell's entry: `run_shell` turns an argument vector (program name
// first) into a running shell and returns the exit code: 0 for success and
// every interactive run, 1 for a start-up failure, a failed one-shot
// statement or a failed piped run, 2 when the command line is rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace roz::cli {

struct Cli {
  std::optional<std::string> database;
  std::optional<std::string> sql;
  bool create = false;
  std::optional<std::string> passphrase;
  std::string mode = "box";
  std::string header = "on";
  std::string null_value = "NULL";
  bool no_color = false;
  std::optional<std::string> init;
  std::optional<std::string> cmd;
};

// What parsing the command line gives: the parsed line, or a text to print
// with the exit code (help and version to standard output with 0, errors to
// standard error with 2).
struct CliExit {
  std::string text;
  std::uint32_t code;
};
std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& argv);

std::uint32_t run_shell(std::vector<std::string> argv);

}  // namespace roz::cli
