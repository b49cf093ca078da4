#include "cli/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli/formatter.h"
#include "cli/repl.h"
#include "cli/script_transaction.h"
#include "cli/statement_gatherer.h"
#include "cli/text_position.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "sql/types/shown_message.h"
#include "sql/types/value_limit.h"

namespace roz::cli {
namespace {

// Runs one statement of a `.read` file; false when it or its output failed.
bool run_read_statement(std::string_view sql, sql::Connection& connection, ShellSettings& settings, Writer& out) {
  const auto start = std::chrono::steady_clock::now();
  auto result = connection.execute(sql);
  if (!result) {
    out.write("Error: " + sql::shown_message(result.error()) + "\n");
    return false;
  }
  bool ok = true;
  const std::string text = render_results(*result, settings);
  if (!text.empty()) ok = write_output_line(settings, out, text);
  if (settings.timer) {
    ok = write_output_line(settings, out, run_time_text(start)) && ok;
  }
  return ok;
}

// "Error reading file: {path}: {what}", the file named as the other
// messages of `.read` name it.
std::string reading_error(const std::filesystem::path& file, std::string_view what) {
  return "Error reading file: " + file.string() + ": " + std::string(what) + "\n";
}

// The error text of `errno`, EIO when it says nothing.
std::string system_error_text(int error) { return std::strerror(error != 0 ? error : EIO); }

struct ReadStackEntry {
  std::vector<std::string>& stack;
  ~ReadStackEntry() { stack.pop_back(); }
};

}  // namespace

std::expected<std::string, ScriptFileError> read_script_file(const std::string& path) {
  const auto failed = [](bool opening, int error) {
    return std::unexpected(ScriptFileError{opening, system_error_text(error)});
  };
  if (platform::holds_nul(path)) return std::unexpected(ScriptFileError{true, std::string(platform::kNulInPathMessage)});
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(true, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(true, errno);
  if (S_ISDIR(st.st_mode)) return failed(true, EISDIR);
  std::string text;
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(false, errno);
    if (got == 0) return text;
    const auto n = static_cast<std::size_t>(got);
    if (text.size() + n > sql::kMaxValueBytes) {
      const io::StorageError too_large(io::StorageError::ValueTooLarge{text.size() + n, sql::kMaxValueBytes});
      return std::unexpected(ScriptFileError{false, too_large.message()});
    }
    text.append(chunk.data(), n);
  }
}

bool write_output_line(ShellSettings& settings, Writer& out, std::string_view text) {
  std::string line(text);
  line += '\n';
  if (settings.output) {
    StreamWriter file(settings.output.get());
    if (file.write(line)) return true;
    out.write("Error writing output: " + system_error_text(errno) + "\n");
    return false;
  }
  if (out.write(line)) return true;
  out.write("Error writing output: " + system_error_text(errno) + "\n");
  return false;
}

DotResult read_command(const std::vector<std::string>& args, core::Database& database, sql::Connection& connection,
                       ShellSettings& settings, Writer& out) {
  if (args.empty()) {
    out.write("Usage: .read FILE\n");
    return DotResult::go_on(false);
  }
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(args[0], error);
  if (error) {
    out.write("Error resolving file: " + args[0] + ": " + error.message() + "\n");
    return DotResult::go_on(false);
  }
  for (const std::string& open : settings.read_stack) {
    if (std::filesystem::path(open) == canonical) {
      out.write("Error: recursive .read detected: " + canonical.string() + "\n");
      return DotResult::go_on(false);
    }
  }
  if (settings.read_stack.size() >= kReadNestingLimit) {
    out.write("Error: .read nesting exceeds 32 files\n");
    return DotResult::go_on(false);
  }
  auto read = read_script_file(canonical.string());
  if (!read) {
    out.write(reading_error(canonical, read.error().reason));
    return DotResult::go_on(false);
  }
  const std::string text = std::move(*read);
  if (const auto bad = first_invalid_utf8_position(text)) {
    out.write(reading_error(canonical, invalid_utf8_message(*bad)));
    return DotResult::go_on(false);
  }
  settings.read_stack.push_back(canonical.string());
  ReadStackEntry pop{settings.read_stack};

  bool failed = false;
  StatementGatherer statement;
  ScriptTransaction transaction(connection, canonical.string());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // Inside a quoted text the line is data, whatever it looks like.
    if (!statement.in_quotes()) {
      const std::string_view trimmed = trim_space(line);
      if (trimmed.empty()) {
        statement.append("");
        continue;
      }
      if (trimmed.starts_with('.')) {
        statement.append("");  // keeps the line count; a blank line changes no statement
        DotResult result = dispatch_dot_command(trimmed, database, connection, settings, out);
        if (const auto* quit = std::get_if<DotResult::Quit>(&result.value)) {
          return DotResult::quit(quit->ok && !failed);
        }
        if (const auto* open = std::get_if<DotResult::Open>(&result.value)) {
          out.write("Error: .open is unavailable inside .read (" + open->path + ")\n");
          failed = true;
        } else if (!result.ok()) {
          failed = true;
        }
        continue;
      }
    }
    statement.append(line);
    for (const GatheredStatement& sql : statement.take_finished()) {
      transaction.before_statement();
      const bool ok = run_read_statement(sql.sql, connection, settings, out);
      failed = failed || !ok;
      if (const std::string stopped = transaction.after_statement(ok, sql.line); !stopped.empty()) {
        out.write(stopped);
        return DotResult::go_on(false);
      }
    }
  }
  if (!statement.take().sql.empty()) {
    out.write("Error: incomplete SQL at end of .read input\n");
    failed = true;
  }
  return DotResult::go_on(!failed);
}

bool output_command(const std::vector<std::string>& args, ShellSettings& settings, Writer& out) {
  if (args.empty()) {
    settings.output.reset();
    out.write("Output: stdout\n");
    return true;
  }
  // Results and dumps are the decrypted rows: a new file is its owner's
  // only; an existing one keeps the mode it has.
  const int fd = ::open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    out.write("Error opening output file: " + args[0] + ": " + system_error_text(error) + "\n");
    return false;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  settings.output.reset(file);
  out.write("Output: " + args[0] + "\n");
  return true;
}

bool width_command(const std::vector<std::string>& args, ShellSettings& settings, Writer& out) {
  if (args.empty()) {
    settings.widths.clear();
    out.write("Column widths reset.\n");
    return true;
  }
  std::vector<std::uint64_t> widths;
  for (const std::string& word : args) {
    std::string_view digits = word;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      out.write("Error: '" + word + "' is not a valid width\n");
      return false;
    }
    widths.push_back(value);
  }
  settings.widths = std::move(widths);
  return true;
}

}  // namespace roz::cli
