// The script and output commands: `.read FILE` runs a file of statements and
// dot commands as if typed (at most 32 files deep, a file never inside
// itself), `.output [FILE]` sends results to a file or back to the screen,
// `.width [N...]` sets or resets the box and table column widths.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/settings.h"
#include "cli/writer.h"

namespace roz::cli {

inline constexpr std::size_t kReadNestingLimit = 32;

// Why a script file (`.read`, --init) could not be had: `opening` when it
// could not be opened for reading at all (missing, a directory, no right to
// read it), else reading it failed; `reason` is the system's text, or the
// value limit's for a file past the largest value.
struct ScriptFileError {
  bool opening = false;
  std::string reason;
};
// The whole text of a script file. Read in chunks and given up past the
// largest value, so that an endless source (a device, a pipe) ends in an
// error instead of exhausting memory.
std::expected<std::string, ScriptFileError> read_script_file(const std::string& path);

DotResult read_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                       ShellSettings& settings, Writer& out);
bool output_command(const std::vector<std::string>& args, ShellSettings& settings, Writer& out);
bool width_command(const std::vector<std::string>& args, ShellSettings& settings, Writer& out);

// The text and a line feed to the `.output` file, else to `out`; false, with
// "Error writing output: {}" on `out`, when the write fails.
bool write_output_line(ShellSettings& settings, Writer& out, std::string_view text);

}  // namespace roz::cli
