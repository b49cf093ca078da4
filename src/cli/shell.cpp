#include "cli/shell.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "cli/repl.h"
#include "cli/settings.h"
#include "cli/statement_gatherer.h"
#include "cli/statement_interrupt.h"
#include "cli/terminal.h"
#include "core/database.h"
#include "platform/out_of_memory.h"
#include "platform/path_text.h"
#include "platform/secret.h"
#include "sql/connection/connection.h"

namespace roz::cli {
namespace {

// The program as it is installed, whatever the path it was started by.
constexpr std::string_view kProgram = "rozaradiz";
constexpr std::string_view kUsage = "Usage: rozaradiz [OPTIONS] <DATABASE> [SQL]";
// Read when no --passphrase is given; empty counts as unset.
constexpr const char* kPassphraseVariable = "KESTRIX_KEY";

struct OptionDef {
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

constexpr std::array<OptionDef, 8> kOptions = {{
    {"--create", "", "Create a new database"},
    {"--passphrase", "PASSPHRASE", "Passphrase (prompted if omitted and KESTRIX_KEY is unset)"},
    {"--mode", "MODE", "Output mode: box, table, csv, json, line"},
    {"--header", "HEADER", "Show column headers"},
    {"--null-value", "NULL_VALUE", "NULL display string"},
    {"--no-color", "", "Disable colors"},
    {"--init", "INIT", "Read/execute commands from FILE on startup"},
    {"--cmd", "CMD", "Execute TEXT on startup, after --init"},
}};

std::string help_text() {
  std::string out = "Interactive SQL shell for " + std::string(kProgram) + " encrypted databases\n\n";
  out += kUsage;
  out += "\n\nArguments:\n";
  out += "  [DATABASE]  Path to database file\n";
  out += "  [SQL]       SQL to execute (non-interactive mode)\n\nOptions:\n";
  const auto line = [&](std::string_view left, std::string_view help) {
    std::string text = "  " + std::string(left);
    text.append(text.size() < 33 ? 33 - text.size() : 1, ' ');
    out += text + std::string(help) + "\n";
  };
  for (const OptionDef& o : kOptions) {
    line(o.value_name.empty() ? "    " + std::string(o.name) : "    " + std::string(o.name) + " <" +
                                                                   std::string(o.value_name) + ">",
         o.help);
  }
  line("-h, --help", "Print help");
  line("-V, --version", "Print version");
  return out;
}

CliExit usage_error(const std::string& what) {
  return {"error: " + what + "\n\n" + std::string(kUsage) + "\n\nFor more information, try '--help'.\n", 2};
}

// Overwrites a text's bytes with zeros before it is dropped.
void wipe(std::string& text) {
  platform::secure_wipe(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

// A word as a POSIX shell reads it back unchanged: as it is when it holds
// only characters no shell treats specially, else in single quotes (a
// quote inside written '\'').
std::string shell_quoted(std::string_view word) {
  constexpr std::string_view kPlain = "_@%+=:,./-";
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kPlain.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void print_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(const std::vector<std::string>& argv) {
  Cli cli;
  std::array<bool, kOptions.size()> seen{};
  std::size_t positionals = 0;
  bool options_done = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && (arg == "-h" || arg == "--help")) return CliExit{help_text(), 0};
    if (!options_done && (arg == "-V" || arg == "--version")) return CliExit{std::string(kProgram) + " 2.7.0\n", 0};
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      std::size_t k = 0;
      while (k < kOptions.size() && kOptions[k].name != name) ++k;
      if (k == kOptions.size()) return usage_error("unexpected argument '" + arg + "' found");
      if (seen[k]) {
        return usage_error("the argument '" + name + "' cannot be used multiple times");
      }
      seen[k] = true;
      const OptionDef& option = kOptions[k];
      std::optional<std::string> value;
      if (equals != std::string::npos) {
        if (option.value_name.empty()) return usage_error("unexpected value for '" + name + "'");
        value = arg.substr(equals + 1);
      } else if (!option.value_name.empty()) {
        if (i + 1 >= argv.size()) {
          return usage_error("a value is required for '" + name + " <" + std::string(option.value_name) +
                             ">' but none was supplied");
        }
        value = argv[++i];
      }
      if (name == "--create") cli.create = true;
      if (name == "--no-color") cli.no_color = true;
      if (name == "--passphrase") cli.passphrase = std::move(value);
      if (name == "--mode") cli.mode = *value;
      if (name == "--header") cli.header = *value;
      if (name == "--null-value") cli.null_value = *value;
      if (name == "--init") cli.init = *value;
      if (name == "--cmd") cli.cmd = *value;
      continue;
    }
    if (positionals == 0) {
      cli.database = arg;
    } else if (positionals == 1) {
      cli.sql = arg;
    } else {
      return usage_error("unexpected argument '" + arg + "' found");
    }
    ++positionals;
  }
  return cli;
}

namespace {

std::uint32_t run(std::vector<std::string>& argv) {
  auto parsed = parse_command_line(argv);
  for (std::string& arg : argv) wipe(arg);  // the passphrase may be among them
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fwrite(exit->text.data(), 1, exit->text.size(), exit->code == 0 ? stdout : stderr);
    std::fflush(exit->code == 0 ? stdout : stderr);
    return exit->code;
  }
  Cli& cli = std::get<Cli>(parsed);
  if (!cli.database) {
    print_stderr("Error: database path is required\n" + std::string(kUsage) + "\n");
    if (cli.passphrase) wipe(*cli.passphrase);
    return 1;
  }
  // A path the system would cut at its NUL names another file: refused
  // before anything is asked for or opened.
  if (platform::holds_nul(*cli.database) || (cli.init && platform::holds_nul(*cli.init))) {
    print_stderr("Error: " + std::string(platform::kNulInPathMessage) + "\n");
    if (cli.passphrase) wipe(*cli.passphrase);
    return 1;
  }
  // The SQL argument is one statement for the engine, which has no dot
  // commands: say where they go before anything is asked for or opened.
  if (const std::string_view command = cli.sql ? trim_space(*cli.sql) : std::string_view(); command.starts_with('.')) {
    print_stderr("Error: dot commands are read from standard input, not from the command line (echo " +
                 shell_quoted(command) + " | " + std::string(kProgram) + " " + shell_quoted(*cli.database) + ")\n");
    if (cli.passphrase) wipe(*cli.passphrase);
    return 1;
  }
  // Ctrl-C from here on stops the run (one during the open before anything
  // runs); the passphrase prompt takes its own.
  StatementInterrupt interrupt(StatementInterrupt::ForRun{});
  platform::SecretBuffer passphrase;
  if (cli.passphrase) {
    passphrase.assign(cli.passphrase->begin(), cli.passphrase->end());
    wipe(*cli.passphrase);
    cli.passphrase.reset();
  } else if (const char* env = std::getenv(kPassphraseVariable); env != nullptr && *env != '\0') {
    // The environment keeps the passphrase out of the argument list, which
    // every user of the machine can read while the shell runs.
    passphrase.assign(env, env + std::strlen(env));
  } else if (stdin_is_terminal()) {
    auto typed = read_passphrase("Enter passphrase: ");
    if (!typed) {
      print_stderr("Error reading passphrase: " + typed.error() + "\n");
      return 1;
    }
    // A mistyped passphrase at creation would lock the new data for good.
    if (cli.create) {
      auto again = read_passphrase("Confirm passphrase: ");
      if (!again) {
        print_stderr("Error reading passphrase: " + again.error() + "\n");
        return 1;
      }
      if (!std::ranges::equal(*typed, *again)) {
        print_stderr("Error: passphrases do not match\n");
        return 1;
      }
    }
    passphrase = std::move(*typed);
  } else {
    print_stderr("Error: passphrase required (use --passphrase or set KESTRIX_KEY in non-interactive mode)\n");
    return 1;
  }

  auto opened = open_database(*cli.database, passphrase, cli.create);
  if (!opened) {
    print_stderr(std::string(cli.create ? "Error creating database: " : "Error opening database: ") +
                 opened.error() + "\n");
    return 1;
  }
  std::shared_ptr<core::Database> database = std::move(*opened);
  if (interrupt.stops_run(true)) return kInterruptedExitCode;
  const auto mode = mode_from_name(cli.mode);
  if (!mode) {
    database.reset();
    print_stderr("Error: unknown output mode '" + cli.mode + "'. Use: box, table, csv, json, line\n");
    return 1;
  }
  const bool interactive = !cli.sql && stdin_is_terminal();
  ShellSettings settings;
  settings.null_display = cli.null_value;
  settings.headers = cli.header != "off";
  settings.color = interactive && !cli.no_color;
  settings.mode = *mode;

  if (cli.sql) {
    interrupt.attach(*database);
    auto connection = sql::Connection::open(database);
    if (!connection) {
      print_stderr("Error: " + connection.error().message() + "\n");
      return 1;
    }
    const StartupOutcome startup = run_startup(*database, *connection, settings, cli.init, cli.cmd, interrupt);
    if (startup.stopped) return interrupt.stopped_run() ? kInterruptedExitCode : 1;
    if (interrupt.stops_run(true)) return kInterruptedExitCode;
    // A Ctrl-C that comes once the statement is done stops nothing.
    const bool ok = run_piped_statement(*connection, *cli.sql, settings);
    if (!ok && interrupt.stops_run(false)) return kInterruptedExitCode;
    return ok && !startup.failed ? 0 : 1;
  }
  if (interactive) {
    return repl_loop(std::move(database), *cli.database, std::move(passphrase), std::move(settings), cli.init,
                     cli.cmd)
               ? 0
               : 1;
  }
  interrupt.attach(*database);
  const bool failed = run_piped_input(database, settings, cli.init, cli.cmd, interrupt);
  if (interrupt.stopped_run()) return kInterruptedExitCode;
  return failed ? 1 : 0;
}

}  // namespace

std::uint32_t run_shell(std::vector<std::string> argv) {
  // What no line reported (memory that ran out while the shell started or
  // ended) ends the run with its report, as a failed start does.
  try {
    return run(argv);
  } catch (const std::exception& failure) {
    for (std::string& arg : argv) wipe(arg);
    report_failure(failure, "out of memory while running the shell");
    return 1;
  }
}

}  // namespace roz::cli
