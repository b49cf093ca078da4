// The dot-command dispatcher and the script commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "cli/commands.h"
#include "cli/repl.h"
#include "support/catalog_fixture.h"

namespace roz::cli {
namespace {

struct Shell {
  std::shared_ptr<core::Database> db = test::memory_database();
  sql::Connection connection = std::move(*sql::Connection::open(db));
  ShellSettings settings;

  // The messages written and whether the command succeeded.
  std::pair<std::string, DotResult> run(std::string_view line) {
    StringWriter out;
    DotResult r = dispatch_dot_command(line, *db, connection, settings, out);
    return {out.text(), r};
  }
};

TEST(DotCommands, HelpListsTheTableAndOneRow) {
  Shell shell;
  for (const char* line : {".help", ".HELP", ".Help"}) {
    auto [text, result] = shell.run(line);
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(text.starts_with(".help            [CMD]        Show help for dot-commands\n"
                                 ".quit                         Exit the shell\n"))
        << text;
    EXPECT_NE(text.find(".sync            HOST:PORT KEY Push tables to a remote peer\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
  }
  const struct {
    const char* line;
    const char* text;
    bool ok;
  } cases[] = {
      {".help quit", ".quit   -- Exit the shell\n", true},
      {".help .help", ".help [CMD]  -- Show help for dot-commands\n", true},
      {".help help", ".help [CMD]  -- Show help for dot-commands\n", true},
      {".help HELP", "Unknown command: .HELP\n", false},
      {".FOO bar", "Unknown command: .foo. Use .help for available commands.\n", false},
      {".", "Unknown command: .. Use .help for available commands.\n", false},
      {".mode", "Current mode: box\n", true},
      {".mode BOX", "Unknown mode: BOX. Use: box, table, csv, json, line\n", false},
      {".headers ON", "Usage: .headers on|off\n", false},
      {".timer", "Usage: .timer on|off\n", false},
      {".changes on extra", "", true},
      {".open", "Usage: .open PATH\n", false},
  };
  for (const auto& c : cases) {
    auto [text, result] = shell.run(c.line);
    EXPECT_EQ(text, c.text) << c.line;
    EXPECT_EQ(result.ok(), c.ok) << c.line;
  }
  EXPECT_TRUE(shell.settings.changes);
}

TEST(DotCommands, SettingsQuitAndOpen) {
  Shell shell;
  EXPECT_TRUE(shell.run(".mode\tcsv").second.ok());
  EXPECT_EQ(shell.settings.mode, OutputMode::Csv);
  EXPECT_TRUE(shell.run(".nullvalue\xe3\x80\x80NULL x").second.ok());  // U+3000 separates words
  EXPECT_EQ(shell.run(".nullvalue").first, "Current null display: \"NULL\"\n");
  EXPECT_TRUE(std::holds_alternative<DotResult::Quit>(shell.run(".quit now please").second.value));
  EXPECT_TRUE(std::holds_alternative<DotResult::Quit>(shell.run(".EXIT").second.value));

  ASSERT_TRUE(shell.connection.execute("BEGIN"));
  auto [text, refused] = shell.run(".open other.db");
  EXPECT_EQ(text, "Error: COMMIT or ROLLBACK first\n");
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(shell.connection.in_transaction());
  ASSERT_TRUE(shell.connection.execute("COMMIT"));
  const auto open = shell.run(".open Other.db").second;
  ASSERT_TRUE(std::holds_alternative<DotResult::Open>(open.value));
  EXPECT_EQ(std::get<DotResult::Open>(open.value).path, "Other.db");
}

}  // namespace
}  // namespace roz::cli

namespace roz::cli {
namespace {

TEST(ScriptCommands, WidthOutputAndReadGuards) {
  Shell shell;
  const struct {
    const char* line;
    const char* text;
    bool ok;
  } cases[] = {
      {".width 10 +5 0", "", true},
      {".width 10 x", "Error: 'x' is not a valid width\n", false},
      {".width -1", "Error: '-1' is not a valid width\n", false},
      {".width +", "Error: '+' is not a valid width\n", false},
      {".read", "Usage: .read FILE\n", false},
      {".output /", "Error opening output file: Is a directory\n", false},
  };
  for (const auto& c : cases) {
    auto [text, result] = shell.run(c.line);
    EXPECT_EQ(text, c.text) << c.line;
    EXPECT_EQ(result.ok(), c.ok) << c.line;
  }
  EXPECT_EQ(shell.settings.widths, (std::vector<std::uint64_t>{10, 5, 0}));
  EXPECT_EQ(shell.run(".width").first, "Column widths reset.\n");
  EXPECT_TRUE(shell.settings.widths.empty());
  EXPECT_TRUE(shell.run(".read /no/such/file").first.starts_with("Error resolving file: "));
}

std::string write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return std::filesystem::canonical(path).string();
}

// A directory of the test's own, removed when the test ends.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

TEST(ScriptCommands, ReadRunsLinesAndStopsRecursionNestingAndQuit) {
  Shell shell;
  shell.settings.mode = OutputMode::Csv;
  shell.settings.headers = false;
  const auto dir = std::filesystem::temp_directory_path() / ("roz_read_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string self = write_file(dir / "self.sql", "SELECT 1;\n.read " + (dir / "self.sql").string() +
                                                            "\n  -- skipped\nSELECT\n'a\n.b';\n.open x\nSELECT 2");
  auto [text, result] = shell.run(".read " + self);
  EXPECT_EQ(text, "1\nError: recursive .read detected: " + self + "\n\"a\n.b\"\n" +
                      "Error: .open is unavailable inside .read (x)\n" +
                      "Error: incomplete SQL at end of .read input\n");
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(shell.settings.read_stack.empty());

  // A chain of 33 files: the 32nd file's .read is refused.
  for (int i = 1; i <= 33; ++i) {
    write_file(dir / ("n" + std::to_string(i) + ".sql"),
               i < 33 ? ".read " + (dir / ("n" + std::to_string(i + 1) + ".sql")).string() + "\n" : "SELECT 33;\n");
  }
  auto [deep, deep_result] = shell.run(".read " + (dir / "n1.sql").string());
  EXPECT_EQ(deep, "Error: .read nesting exceeds 32 files\n");
  EXPECT_FALSE(deep_result.ok());

  write_file(dir / "quit.sql", "SELECT nope;\n.quit\nSELECT 3;\n");
  auto quit = shell.run(".read " + (dir / "quit.sql").string()).second;
  ASSERT_TRUE(std::holds_alternative<DotResult::Quit>(quit.value));
  EXPECT_FALSE(quit.ok());
  std::filesystem::remove_all(dir);
}

// A script whose comments once swallowed the statements after them.
TEST(ScriptCommands, ReadKeepsEveryStatementAroundComments) {
  Shell shell;
  shell.settings.mode = OutputMode::Csv;
  shell.settings.headers = false;
  const ScratchDir dir("roz_comments_");
  const std::string script = write_file(dir.path / "setup.sql",
                                        "-- setup script\n"
                                        "CREATE TABLE c(id INTEGER PRIMARY KEY);\n"
                                        "INSERT INTO c VALUES (1); -- trailing comment\n"
                                        "INSERT INTO c VALUES (2);\n"
                                        "/* block */ INSERT INTO c VALUES (3);\n"
                                        "SELECT count(*), sum(id) FROM c; SELECT 'x;y';\n");
  auto [text, result] = shell.run(".read " + script);
  EXPECT_EQ(text, "3,6\nx;y\n");
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace roz::cli
