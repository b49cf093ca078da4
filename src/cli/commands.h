// Dot commands: every shell input line that begins with "." goes to
// `dispatch_dot_command`, whichever source it came from (the prompt, the
// --cmd text, the init file, piped input). The dispatcher splits the line at
// white space, finds the command in `DOT_COMMANDS` (exact names, the command
// word lowered in ASCII), runs the small commands itself and hands the others
// to their handlers. Every message goes to the caller's writer; the result
// tells the caller to go on, stop, or open another database. Memory that
// runs out while a command runs fails that command alone ("Error: out of
// memory while ..." naming its work, then `Continue` with ok false).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/settings.h"
#include "cli/writer.h"
#include "core/database.h"
#include "sql/connection/connection.h"

namespace roz::cli {

struct DotCommand {
  std::string_view name;
  std::string_view args;
  std::string_view help;
};

// In the order `.help` lists them.
inline constexpr std::array<DotCommand, 27> DOT_COMMANDS = {{
    {".help", "[CMD]", "Show help for dot-commands"},
    {".quit", "", "Exit the shell"},
    {".exit", "", "Exit the shell"},
    {".tables", "", "List all tables"},
    {".schema", "[TABLE]", "Show each table's columns and primary key (.dump shows the whole definition)"},
    {".indexes", "[TABLE]", "Show indexes"},
    {".mode", "MODE", "Set output mode (box/table/csv/json/line)"},
    {".headers", "on|off", "Toggle column headers"},
    {".nullvalue", "STRING", "Set NULL display string"},
    {".timer", "on|off", "Toggle query timing"},
    {".changes", "on|off", "Toggle 'N row(s) affected' display"},
    {".stats", "", "Show database statistics"},
    {".backup", "PATH", "Create a hot backup"},
    {".compact", "PATH", "Compact database to a new file"},
    {".verify", "", "Run integrity check"},
    {".upgrade", "", "Upgrade the file to the authenticated slot format (one-way)"},
    {".audit", "[verify]", "Show or verify audit log"},
    {".rekey", "", "Change database passphrase"},
    {".dump", "[TABLE]", "Dump CREATE + INSERT statements"},
    {".read", "FILE", "Execute SQL from a file"},
    {".open", "PATH", "Open a different database"},
    {".output", "[FILE]", "Redirect output to file (no arg = stdout)"},
    {".width", "N...", "Set column widths for box/table mode"},
    {".sync", "HOST:PORT KEY", "Push tables to a remote peer"},
    {".listen", "[PORT] KEY", "Listen for one incoming sync on every interface (0.0.0.0): KEY keeps others out"},
    {".keygen", "", "Generate a sync key"},
    {".nodeid", "", "Show this database's node ID"},
}};

struct DotResult {
  struct Continue {
    bool ok = true;
  };
  struct Quit {
    bool ok = true;
  };
  struct Open {
    std::string path;
  };
  std::variant<Continue, Quit, Open> value;

  static DotResult go_on(bool ok) { return {Continue{ok}}; }
  static DotResult quit(bool ok) { return {Quit{ok}}; }
  bool ok() const;
};

DotResult dispatch_dot_command(std::string_view line, core::Database& database, sql::Connection& connection,
                               ShellSettings& settings, Writer& out);

// The words of a dot line, split at runs of Unicode white space.
std::vector<std::string> split_dot_words(std::string_view line);

}  // namespace roz::cli
