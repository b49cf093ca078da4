#include "cli/repl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>

#include "cli/commands.h"
#include "cli/formatter.h"
#include "cli/helper.h"
#include "cli/history.h"
#include "cli/line_editor.h"
#include "cli/script.h"
#include "cli/script_transaction.h"
#include "cli/statement_gatherer.h"
#include "cli/statement_interrupt.h"
#include "cli/terminal.h"
#include "cli/text_position.h"
#include "cli/writer.h"
#include "core/builder.h"
#include "platform/out_of_memory.h"
#include "sql/types/shown_message.h"

namespace roz::cli {
namespace {

std::string_view trimmed(std::string_view text) { return trim_space(text); }

// Written in pieces, so that a report of memory that ran out needs none.
void print_error(std::string_view message, bool color) {
  ::flockfile(stderr);
  std::fputs(color ? "\x1b[1m\x1b[31mError:\x1b[39m\x1b[0m " : "Error: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

void print_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Runs and prints one statement; false when it or the writing failed.
bool show_statement(sql::Connection& connection, std::string_view sql, ShellSettings& settings, bool color) {
  const auto start = std::chrono::steady_clock::now();
  auto result = connection.execute(sql);
  if (!result) {
    print_error(sql::shown_message(result.error()), color);
    return false;
  }
  const std::string text = platform::naming_out_of_memory({"out of memory while showing the result"},
                                                          [&] { return render_results(*result, settings); });
  if (!text.empty()) {
    if (auto failed = write_output(settings, text)) {
      print_stderr("Error writing output: " + *failed + "\n");
      return false;
    }
  }
  if (settings.timer) {
    if (auto failed = write_output(settings, run_time_text(start))) {
      print_stderr("Error writing output: " + *failed + "\n");
      return false;
    }
  }
  return true;
}

// Memory that runs out fails the statement alone, as any error does: what
// it held is released on the way out (a failed write is rolled back) and
// the reader goes on with the next line.
bool run_statement(sql::Connection& connection, std::string_view sql, ShellSettings& settings, bool color) {
  try {
    return platform::naming_out_of_memory({"out of memory while running the statement"},
                                          [&] { return show_statement(connection, sql, settings, color); });
  } catch (const std::exception& failure) {
    // Memory that ran out, named above, or an engine fault of any other kind.
    print_error(failure.what(), color);
    return false;
  }
}

// Runs a statement a reader gathered, unless it holds bytes that are not
// UTF-8: then nothing of it runs and the place of the first one is told.
bool run_gathered(sql::Connection& connection, const GatheredStatement& statement, ShellSettings& settings,
                  bool color) {
  if (statement.invalid_utf8) {
    print_error(invalid_utf8_message(*statement.invalid_utf8), color);
    return false;
  }
  return run_statement(connection, statement.sql, settings, color);
}

// The init file: dot lines run with their messages collected and written
// to the output target, other lines gathered into statements; a quit or an
// `.open` there does nothing. A file that cannot be read, or is not UTF-8
// throughout, runs none of its lines, as `.read` runs none of such a file;
// it is named with the reason and counts as a failure, and the run goes on.
StartupOutcome run_init_file(const std::string& path, core::Database& database, sql::Connection& connection,
                             ShellSettings& settings, StatementInterrupt& interrupt) {
  StartupOutcome outcome;
  auto read = read_script_file(path);
  if (!read) {
    print_stderr((read.error().opening ? "Error: cannot open init file " + path + ": "
                                       : "Error reading file: " + path + ": ") +
                 read.error().reason + "\n");
    outcome.failed = true;
    return outcome;
  }
  const std::string text = std::move(*read);
  if (const auto bad = first_invalid_utf8_position(text)) {
    print_stderr("Error reading file: " + path + ": " + invalid_utf8_message(*bad) + "\n");
    outcome.failed = true;
    return outcome;
  }
  StatementGatherer statement;
  ScriptTransaction transaction(connection, path);
  std::string line;
  std::istringstream lines(text);
  while (std::getline(lines, line)) {
    const std::string_view text = trimmed(line);
    if (!statement.in_quotes()) {
      if (text.empty() || (statement.empty() && text.starts_with("--"))) {
        statement.append("");  // counts the line
        continue;
      }
      if (text.starts_with('.')) {
        statement.append("");
        StringWriter collected;
        const DotResult result = dispatch_dot_command(text, database, connection, settings, collected);
        if (!result.ok()) outcome.failed = true;
        if (!collected.text().empty()) {
          if (auto failed = write_output(settings, collected.text())) {
            print_stderr("Error writing output: " + *failed + "\n");
          }
        }
        if (interrupt.stops_run(result.ok())) {
          outcome.stopped = true;
          return outcome;
        }
        continue;
      }
    }
    statement.append(line);
    for (const GatheredStatement& sql : statement.take_finished()) {
      transaction.before_statement();
      const bool ok = run_statement(connection, sql.sql, settings, false);
      outcome.failed = outcome.failed || !ok;
      if (const std::string stopped = transaction.after_statement(ok, sql.line); !stopped.empty()) {
        print_stderr(stopped);
        outcome.stopped = true;
        return outcome;
      }
      if (interrupt.stops_run(ok)) {
        outcome.stopped = true;
        return outcome;
      }
    }
  }
  return outcome;
}

}  // namespace

void report_failure(const std::exception& failure, std::string_view unnamed, bool color) {
  const bool bare = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr &&
                    dynamic_cast<const platform::OutOfMemory*>(&failure) == nullptr;
  print_error(bare ? unnamed : std::string_view(failure.what()), color);
}

StartupOutcome run_startup(core::Database& database, sql::Connection& connection, ShellSettings& settings,
                           const std::optional<std::string>& init, const std::optional<std::string>& cmd,
                           StatementInterrupt& interrupt) {
  StartupOutcome outcome;
  if (init) {
    outcome = run_init_file(*init, database, connection, settings, interrupt);
    if (outcome.stopped) return outcome;
  }
  if (cmd) {
    const std::string_view text = trimmed(*cmd);
    bool ok = true;
    if (text.starts_with('.')) {
      StreamWriter out(stdout);
      ok = dispatch_dot_command(text, database, connection, settings, out).ok();
    } else {
      ok = run_statement(connection, text, settings, settings.color);
    }
    outcome.failed = outcome.failed || !ok;
    outcome.stopped = interrupt.stops_run(ok);
  }
  return outcome;
}

std::expected<std::shared_ptr<core::Database>, std::string> open_database(const std::string& path,
                                                                          const platform::SecretBuffer& passphrase,
                                                                          bool create) {
  try {
    return platform::naming_out_of_memory({"out of memory while opening the database"}, [&] {
      core::DatabaseBuilder builder;
      builder.path = path;
      builder.passphrase(passphrase);
      auto opened = create ? std::move(builder).create() : std::move(builder).open();
      return opened ? std::expected<std::shared_ptr<core::Database>, std::string>(std::move(*opened))
                    : std::unexpected(io::shown_message(opened.error()));
    });
  } catch (const std::bad_alloc& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

std::string run_time_text(std::chrono::steady_clock::time_point start) {
  const double seconds =
      std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  char line[64];
  std::snprintf(line, sizeof line, "Run Time: %.3fs", seconds);
  return line;
}

std::optional<std::string> write_output(ShellSettings& settings, std::string_view text) {
  std::string line(text);
  line += '\n';
  StreamWriter writer(settings.output ? settings.output.get() : stdout);
  if (writer.write(line)) return std::nullopt;
  return std::string(std::strerror(errno != 0 ? errno : EIO));
}

void execute_and_print(sql::Connection& connection, std::string_view sql, ShellSettings& settings) {
  run_statement(connection, sql, settings, settings.color);
}

bool run_piped_statement(sql::Connection& connection, std::string_view sql, ShellSettings& settings) {
  return run_statement(connection, sql, settings, false);
}

bool run_piped_input(std::shared_ptr<core::Database> database, ShellSettings& settings,
                     const std::optional<std::string>& init, const std::optional<std::string>& cmd,
                     StatementInterrupt& interrupt) {
  std::optional<sql::Connection> connection;
  try {
    auto opened = sql::Connection::open(database);
    if (!opened) {
      print_stderr("Error: " + sql::shown_message(opened.error()) + "\n");
      return true;
    }
    connection.emplace(std::move(*opened));
  } catch (const std::exception& failure) {
    report_failure(failure, "out of memory while opening a connection");
    return true;
  }
  StartupOutcome startup;
  try {
    startup = run_startup(*database, *connection, settings, init, cmd, interrupt);
  } catch (const std::exception& failure) {
    report_failure(failure, "out of memory while running the start-up commands");
    startup.failed = true;
  }
  if (startup.stopped) return true;
  bool failed = startup.failed;
  StatementGatherer statement;
  ScriptTransaction transaction(*connection, "standard input");
  std::string line;
  StreamWriter out(stdout);
  bool stopped = false;
  // After a statement or a dot command; false once the run stops.
  const auto goes_on = [&](bool ok, std::size_t at) {
    failed = failed || !ok;
    if (const std::string message = transaction.after_statement(ok, at); !message.empty()) {
      print_stderr(message);
      stopped = true;
    }
    stopped = interrupt.stops_run(ok) || stopped;
    return !stopped;
  };
  ::flockfile(stdin);
  while (!stopped) {
    int c = 0;
    bool line_read = false;
    // Whatever fails in a line, memory that runs out while it is read or
    // gathered included, fails that line: it is told, the statement it
    // belonged to is dropped, and the next line is read.
    try {
      line.clear();
      int read_error = 0;
      for (;;) {
        while ((c = getc_unlocked(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
        if (c != EOF || std::ferror(stdin) == 0) break;
        read_error = errno;
        if (read_error != EINTR || interrupt.interrupted()) break;
        std::clearerr(stdin);  // another signal cut the read short: read on
      }
      line_read = true;
      // A Ctrl-C while the line was awaited stops the run before it.
      if (interrupt.stops_run(true)) {
        stopped = true;
        break;
      }
      if (read_error != 0) {
        ::funlockfile(stdin);
        print_stderr(std::string("Error reading stdin: ") + std::strerror(read_error) + "\n");
        return true;
      }
      if (c == EOF && line.empty()) break;
      const std::string_view text = trimmed(line);
      if (statement.in_quotes() || (!text.empty() && !text.starts_with('.'))) {
        // Inside a quoted text a line is data, whatever it looks like.
        statement.append(line);
        for (const GatheredStatement& sql : statement.take_finished()) {
          transaction.before_statement();
          if (!goes_on(run_gathered(*connection, sql, settings, false), sql.line)) break;
        }
      } else if (const auto bad = first_invalid_utf8_position(line, {statement.next_line(), 1})) {
        statement.append("");
        print_error(invalid_utf8_message(*bad), false);
        failed = true;
      } else {
        statement.append("");  // counts the line
        if (!text.empty()) {
          DotResult result = dispatch_dot_command(text, *database, *connection, settings, out);
          if (const auto* open = std::get_if<DotResult::Open>(&result.value)) {
            print_stderr("Error: .open is unavailable in piped input (" + open->path + ")\n");
            failed = true;
          } else {
            failed = failed || !result.ok();
            if (interrupt.stops_run(result.ok())) stopped = true;
            if (std::holds_alternative<DotResult::Quit>(result.value)) break;
          }
        }
      }
    } catch (const std::exception& failure) {
      if (!line_read) {
        while (c != EOF && c != '\n') c = getc_unlocked(stdin);
      }
      report_failure(failure, "out of memory while reading standard input");
      statement.drop();
      failed = true;
    }
    if (c == EOF) break;
  }
  ::funlockfile(stdin);
  if (stopped) return true;
  try {
    const GatheredStatement rest = statement.take();
    if (!rest.sql.empty()) {
      transaction.before_statement();
      goes_on(run_gathered(*connection, rest, settings, false), rest.line);
    }
  } catch (const std::exception& failure) {
    report_failure(failure, "out of memory while reading standard input");
    failed = true;
  }
  return failed;
}

bool repl_loop(std::shared_ptr<core::Database> database, std::string path, platform::SecretBuffer passphrase,
               ShellSettings settings, std::optional<std::string> init, std::optional<std::string> cmd) {
  const std::optional<std::string> history_path = history_file_path();
  History history;
  if (history_path) history.load(*history_path);
  LineEditor editor(history.entries());
  StreamWriter out(stdout);
  settings.held_passphrase = &passphrase;
  bool running = true;
  bool failed = false;
  while (running) {
    std::optional<std::string> reopen;
    {  // the connection lives until the database is closed or replaced
    auto opened = sql::Connection::open(database);
    if (!opened) {
      print_stderr("Error opening connection: " + opened.error().message() + "\n");
      break;
    }
    sql::Connection& connection = *opened;
    // A failure here is reported and the loop goes on; only a stopped
    // transaction of the init file ends the session. Ctrl-C stops them and
    // leaves the prompt to come.
    {
      StatementInterrupt interrupt(*database);
      if (run_startup(*database, connection, settings, init, cmd, interrupt).stopped && !interrupt.stopped_run()) {
        failed = true;
        break;
      }
    }
    auto helper = std::make_unique<ShellHelper>();
    helper->refresh_schema(connection);
    editor.set_helper(std::move(helper));
    StatementGatherer statement;
    std::string refused;  // an input the editor refused, handed back to it as typed
    for (;;) {
      const char* prompt = !statement.empty()          ? "   ...> "
                           : connection.in_transaction() ? "kestrix*> "
                                                         : "kestrix> ";
      // Whatever fails in a line, memory that runs out while it is read or
      // gathered included, fails that line: it is told, the statement it
      // belonged to is dropped, and the next line is read.
      try {
        // The guard exists before the editor hands the terminal back its signal
        // keys, so a Ctrl-C typed right after Enter reaches the statement
        // instead of the handler that was there before. One guard for the
        // whole input: after Ctrl-C its later statements are refused as well.
        std::optional<StatementInterrupt> interrupt(std::in_place, *database);
        LineEditor::Read read = editor.read(prompt, std::exchange(refused, {}));
        if (read.status == LineEditor::Status::Refused) {
          // Nothing of it runs; the text goes back into the editor unchanged.
          if (const auto bad = first_invalid_utf8_position(read.text)) {
            print_error(invalid_utf8_message(*bad), settings.color);
          }
          refused = std::move(read.text);
          continue;
        }
        if (read.status == LineEditor::Status::Interrupted) {
          statement.take();
          continue;
        }
        if (read.status == LineEditor::Status::End) {
          running = false;
          break;
        }
        if (read.status == LineEditor::Status::Failed) {
          print_stderr("Error: " + read.text + "\n");
          running = false;
          break;
        }
        const std::string& line = read.text;
        history.add(line);
        const std::string_view text = trimmed(line);
        if (text.empty()) continue;
        if (statement.empty() && text.starts_with('.')) {
          DotResult result = dispatch_dot_command(text, *database, connection, settings, out);
          if (std::holds_alternative<DotResult::Quit>(result.value)) {
            running = false;
            break;
          }
          if (const auto* open = std::get_if<DotResult::Open>(&result.value)) {
            reopen = open->path;
            break;
          }
          interrupt.reset();  // the schema is read even after a Ctrl-C
          editor.helper().refresh_schema(connection);
          continue;
        }
        statement.append(line);
        const std::vector<GatheredStatement> finished = statement.take_finished();
        if (finished.empty()) continue;
        for (const GatheredStatement& sql : finished) execute_and_print(connection, sql.sql, settings);
        interrupt.reset();
        editor.helper().refresh_schema(connection);
      } catch (const std::exception& failure) {
        report_failure(failure, "out of memory while reading a line", settings.color);
        statement.drop();
      }
    }
    }
    if (!reopen) break;
    // `.open`: the new database under a new passphrase, else the old one again.
    auto typed = read_passphrase("Enter passphrase: ");
    if (!typed) {
      print_stderr("Error: " + typed.error() + "\n");
      continue;
    }
    // The current database stays open until the new one has opened, so a
    // failed `.open` leaves the session where it was. Only the same file
    // (which its own lock would refuse) is closed first.
    std::error_code same_error;
    const bool same_file = std::filesystem::equivalent(*reopen, path, same_error);
    if (same_file) database.reset();
    if (auto next = open_database(*reopen, *typed, false)) {
      database = std::move(*next);
      path = *reopen;
      passphrase = std::move(*typed);
      continue;
    } else {
      print_stderr("Error opening " + *reopen + ": " + next.error() + "\n");
    }
    if (!same_file) continue;
    if (auto again = open_database(path, passphrase, false)) {
      database = std::move(*again);
    } else {
      print_stderr("Fatal: cannot reopen original database: " + again.error() + "\n");
      break;
    }
  }
  if (history_path) history.save(*history_path);
  return !failed;
}

}  // namespace roz::cli
