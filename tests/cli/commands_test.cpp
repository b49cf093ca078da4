// The dot-command dispatcher, the script commands and the dump's round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "cli/commands.h"
#include "cli/dump.h"
#include "cli/repl.h"
#include "cli/sync_hooks.h"
#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/schema/catalog_entries.h"
#include "sql/types/cast.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "txn/fault_sites.h"
#include "txn/named_tables.h"

namespace roz::cli {
namespace {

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

// Memory that runs out in a command's handler, unnamed (a bare
// std::bad_alloc) or named by the layer that ran out, and inside the
// engine (an allocation failure injected at a commit): the command fails
// with the report, nothing else does, and the same commands work again.
TEST(DotCommands, MemoryRunningOutFailsTheCommandAlone) {
  install_sync_commands({
      .sync = [](const std::vector<std::string>&, core::Database&, sql::Connection&, Writer&) -> bool {
        throw std::bad_alloc();
      },
      .listen = [](const std::vector<std::string>&, core::Database&, sql::Connection&, Writer&) -> bool {
        throw platform::OutOfMemory({"out of memory while holding the push"});
      },
  });
  Shell shell;
  shell.settings.mode = OutputMode::Csv;
  shell.settings.headers = false;
  ASSERT_TRUE(shell.connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  const ScratchDir dir("roz_oom_");
  const std::string script = write_file(dir.path / "s.sql", ".sync 127.0.0.1:1 k\nSELECT 7;\n");
  const struct {
    std::string line;
    std::string text;
  } cases[] = {
      {".sync 127.0.0.1:1 k", "Error: out of memory while pushing the tables to the listener (.sync)\n"},
      {".listen k", "Error: out of memory while holding the push\n"},
      {".upgrade", "Error: out of memory while upgrading the file (.upgrade)\n"},
      {".read " + script, "Error: out of memory while pushing the tables to the listener (.sync)\n7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.line == ".upgrade") platform::arm_fault(txn::kCommitFaultSite, 0, platform::FaultKind::OutOfMemory);
    auto [text, result] = shell.run(c.line);
    platform::disarm_fault();
    EXPECT_EQ(text, c.text);
    ASSERT_TRUE(std::holds_alternative<DotResult::Continue>(result.value));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(shell.run(".tables").first, "t\n");
  }
  auto [upgraded, ok] = shell.run(".upgrade");
  EXPECT_TRUE(ok.ok()) << upgraded;
  ASSERT_TRUE(shell.connection.execute("INSERT INTO t VALUES (1)"));
  install_sync_commands({});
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
      {".output /", "Error opening output file: /: Is a directory\n", false},
  };
  for (const auto& c : cases) {
    auto [text, result] = shell.run(c.line);
    EXPECT_EQ(text, c.text) << c.line;
    EXPECT_EQ(result.ok(), c.ok) << c.line;
  }
  EXPECT_EQ(shell.settings.widths, (std::vector<std::uint64_t>{10, 5, 0}));
  EXPECT_EQ(shell.run(".width").first, "Column widths reset.\n");
  EXPECT_TRUE(shell.settings.widths.empty());
  EXPECT_EQ(shell.run(".read /no/such/file").first, "Error resolving file: /no/such/file: No such file or directory\n");
}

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

// Every kind of catalog object, rows that refer to rows after them, and
// the REAL edges: dumped, read into an empty database and dumped again.
constexpr const char* kEveryObjectKind = R"(
CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE NOT NULL UNIQUE,
  qty INTEGER DEFAULT 7 CHECK (qty >= 0), twice INTEGER GENERATED ALWAYS AS (qty * 2) STORED,
  CONSTRAINT positive CHECK (id > 0));
CREATE TABLE "Child Table" (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id) ON DELETE CASCADE,
  boss INTEGER, r REAL, doc JSONB, body TEXT, v VECTOR(3), "select" TEXT DEFAULT 'it''s',
  FOREIGN KEY (boss) REFERENCES "Child Table" (id), UNIQUE (parent_id, body));
CREATE TABLE a_child (id INTEGER PRIMARY KEY, p INTEGER NOT NULL,
  CONSTRAINT fk_p FOREIGN KEY (p) REFERENCES parent (id) ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED);
CREATE TABLE log (msg TEXT PRIMARY KEY);
INSERT INTO parent (id, code, qty) VALUES (1, 'a', 3), (2, 'B', 0);
INSERT INTO parent (id, code) VALUES (3, 'c');
INSERT INTO "Child Table" VALUES
  (9, 1, NULL, CAST('NaN' AS REAL), '{"k": [1, "x''y"]}', 'one two', '[1,0,0]'::VECTOR(3), 'a'),
  (3, 2, NULL, -0.0, NULL, 'a;b -- c', NULL, 'c'),
  (2, 2, 3, CAST('-Infinity' AS REAL), '{}', NULL, NULL, 'b'),
  (1, 1, 2, CAST('Infinity' AS REAL), NULL, 'red fox', '[0,1,0]'::VECTOR(3), NULL),
  (4, 3, 1, 5e-324, NULL, NULL, NULL, 'd'),
  (5, 3, 4, 1.7976931348623157e308, NULL, NULL, NULL, 'e'),
  (6, 1, NULL, 0.1, NULL, NULL, NULL, 'f');
INSERT INTO a_child VALUES (1, 3);
CREATE TRIGGER t_log AFTER INSERT ON parent FOR EACH ROW WHEN (new.qty > 0) BEGIN
  INSERT INTO log (msg) VALUES ('added; ' || new.code);
  INSERT INTO log (msg) VALUES ('twice ' || new.code);
END;
CREATE TRIGGER t_quiet BEFORE DELETE ON a_child BEGIN DELETE FROM log; END;
ALTER TABLE a_child DISABLE TRIGGER t_quiet;
INSERT INTO parent (id, code, qty) VALUES (4, 'd', 5);
CREATE INDEX child_doc ON "Child Table" USING GIN (doc) WITH (ops = 'jsonb_path_ops');
CREATE INDEX child_body ON "Child Table" USING FTS (body) WITH (config = 'simple');
CREATE INDEX child_v ON "Child Table" USING ANN (v) WITH (metric = 'cosine');
CREATE UNIQUE INDEX child_partial ON "Child Table" (r) WHERE r > 1;
CREATE INDEX child_expr ON "Child Table" ((boss + 1), body COLLATE NOCASE);
CREATE VIEW z_base AS SELECT id, qty FROM parent;
CREATE VIEW a_top (ident) AS SELECT id FROM z_base WHERE qty > 1;
CREATE MATERIALIZED VIEW m_count AS SELECT count(*) AS n FROM a_top;
CREATE INDEX m_count_n ON m_count (n);
CREATE MATERIALIZED VIEW m_empty AS SELECT id FROM parent WITH NO DATA;
)";

// Runs `setup` in `first`, dumps it and reads the dump into `second`, whose
// own dump is the same text; the dump's text.
std::string dump_and_read(const std::string& setup, Shell& first, Shell& second) {
  const ScratchDir dir("roz_dump_");
  auto [ran, setup_result] = first.run(".read " + write_file(dir.path / "setup.sql", setup));
  EXPECT_TRUE(setup_result.ok()) << ran;
  auto [dumped, dump_result] = first.run(".dump");
  EXPECT_TRUE(dump_result.ok()) << dumped;
  auto [restore, restore_result] = second.run(".read " + write_file(dir.path / "dump.sql", dumped));
  EXPECT_TRUE(restore_result.ok()) << restore << "\n" << dumped;
  EXPECT_EQ(second.run(".dump").first, dumped);
  return dumped;
}

TEST(ScriptCommands, DumpReadsBackAsTheSameSchemaAndRows) {
  Shell first;
  Shell second;
  const std::string dumped = dump_and_read(kEveryObjectKind, first, second);
  for (const char* hidden : {"__uq_", "__fk_", "__pk_"}) EXPECT_EQ(dumped.find(hidden), std::string::npos) << dumped;
  for (const char* query : {"SELECT * FROM parent ORDER BY id", "SELECT * FROM \"Child Table\" ORDER BY id",
                            "SELECT * FROM a_child", "SELECT * FROM log", "SELECT * FROM m_count",
                            "SELECT * FROM a_top ORDER BY ident"}) {
    auto a = first.connection.query(query);
    auto b = second.connection.query(query);
    ASSERT_TRUE(a && b) << query;
    ASSERT_EQ(a->rows.size(), b->rows.size()) << query;
    for (std::size_t i = 0; i < a->rows.size(); ++i) {
      auto left = sql_literals(a->rows[i]);
      auto right = sql_literals(b->rows[i]);
      ASSERT_TRUE(left && right) << query;
      EXPECT_EQ(*left, *right) << query;
    }
  }
  // The REAL edges bit for bit.
  auto a = first.connection.query("SELECT r FROM \"Child Table\" ORDER BY id");
  auto b = second.connection.query("SELECT r FROM \"Child Table\" ORDER BY id");
  ASSERT_TRUE(a && b);
  for (std::size_t i = 0; i < a->rows.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a->rows[i][0].as_real()),
              std::bit_cast<std::uint64_t>(b->rows[i][0].as_real()));
  }
}

// A column of every type, with values whose display form would not read
// back as they are (quotes and backslashes inside lexemes, a NOT over an
// AND): dumped, read into an empty database, every value the same.
constexpr const char* kEveryColumnType = R"sql(
CREATE TABLE every (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, yes BOOLEAN, tm TIME, d DATE,
  ts TIMESTAMP, iv INTERVAL, j JSON, jb JSONB, tv TSVECTOR, tq TSQUERY, v VECTOR(3));
INSERT INTO every VALUES (1, -7, 0.1, 'it''s', X'00FF', TRUE, TIME '23:59:59.5', DATE '2024-02-29',
  TIMESTAMP '2024-02-29 10:11:12.123456', INTERVAL '1 year 2 days 03:04:05', '{"a": [1, "x''y"]}'::json,
  '{"k": "v''w", "n": 1.5}'::jsonb, '''o''''brien'':1A,3 ''a\\b'':2 bare'::tsvector,
  '!(''a'' & ''b'') & (''c'' & ''d'') <-> ''e'':*B'::tsquery, '[1,0.5,-2]'::VECTOR(3));
INSERT INTO every (id) VALUES (2);
INSERT INTO every (id, tv, tq) VALUES (3, to_tsvector('english', 'The quick brown fox'),
  to_tsquery('english', 'quick <-> brown | !fox'));
)sql";

TEST(ScriptCommands, DumpReadsBackEveryColumnType) {
  Shell first;
  Shell second;
  dump_and_read(kEveryColumnType, first, second);
  auto a = first.connection.query("SELECT * FROM every ORDER BY id");
  auto b = second.connection.query("SELECT * FROM every ORDER BY id");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->rows.size(), 3u);
  ASSERT_EQ(b->rows.size(), 3u);
  for (std::size_t i = 0; i < a->rows.size(); ++i) {
    ASSERT_EQ(a->rows[i].size(), b->rows[i].size());
    for (std::size_t k = 0; k < a->rows[i].size(); ++k) {
      const sql::Value& x = a->rows[i][k];
      const sql::Value& y = b->rows[i][k];
      EXPECT_EQ(x.kind(), y.kind()) << a->columns[k];
      EXPECT_EQ(sql::format_value(x), sql::format_value(y)) << a->columns[k];
      if (x.kind() == sql::ValueKind::TsVector || x.kind() == sql::ValueKind::TsQuery) {
        EXPECT_TRUE(std::ranges::equal(x.as_bytes(), y.as_bytes())) << a->columns[k] << " of row " << i;
      }
    }
  }
}

// A row holding a value an earlier build could store and no literal reads
// back as it is (a JSONB string that is not UTF-8) ends the dump there,
// naming the row, with ROLLBACK: reading the script back changes nothing.
TEST(ScriptCommands, DumpOfARowWhoseValueCannotBeWrittenRollsBack) {
  Shell shell;
  for (const char* sql : {"CREATE TABLE a (id INTEGER PRIMARY KEY, doc JSONB)",
                          "INSERT INTO a VALUES (1, '{\"k\": \"fine\"}')"}) {
    ASSERT_TRUE(shell.connection.execute(sql).has_value()) << sql;
  }
  // Encoded with '?', then that byte made 0xFF: what the row encoder
  // refuses now and an earlier build wrote.
  auto doc = sql::cast_value(sql::Value::text("{\"k\": \"ba?\"}"), sql::DataType(sql::ValueKind::Jsonb));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::uint8_t> row;
  ASSERT_TRUE(sql::encode_row(std::vector<sql::Value>{*doc}, row).has_value());
  *std::find(row.begin(), row.end(), std::uint8_t{'?'}) = 0xFF;
  std::vector<std::uint8_t> key;
  sql::encode_key_value(sql::Value::integer(2), key);
  test::write_catalog(*shell.db, [&](txn::WriteTxn& w) {
    ASSERT_TRUE(w.insert(txn::name_bytes("a"), key, row).has_value());
  });
  auto [dumped, result] = shell.run(".dump");
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(dumped.ends_with(");\n-- Error dumping a: row (2), column doc: invalid value: JSONB string is not valid "
                               "UTF-8 at byte 2\nROLLBACK;\n"))
      << dumped;
  EXPECT_EQ(dumped.find("COMMIT"), std::string::npos);
}

// A foreign key whose parent is gone (an earlier build let an ordinary
// table reference a TEMP one) has no CREATE TABLE a restore could run: the
// dump, whole or of that table, writes only its error; once the parent is
// there again the dump reads back.
TEST(ScriptCommands, DumpRefusesAForeignKeyWhoseParentIsGone) {
  Shell first;
  for (const char* sql : {"CREATE TABLE tt (id INTEGER PRIMARY KEY)",
                          "CREATE TABLE oc (id INTEGER PRIMARY KEY, p INTEGER REFERENCES tt(id))",
                          "INSERT INTO oc VALUES (1, NULL)"}) {
    ASSERT_TRUE(first.connection.execute(sql).has_value()) << sql;
  }
  test::write_catalog(*first.db, [](txn::WriteTxn& w) {
    ASSERT_TRUE(w.erase(txn::name_bytes(sql::kSchemaCatalogTable), txn::name_bytes("tt")).has_value());
    ASSERT_TRUE(w.drop_table(txn::name_bytes("tt")).has_value());
  });
  const std::string refusal =
      "-- Error: table oc has a foreign key (p) referencing table tt, which does not exist, so a restore cannot "
      "create oc; create table tt with the key it references and dump again\n";
  for (const char* line : {".dump", ".dump oc"}) {
    auto [dumped, result] = first.run(line);
    EXPECT_FALSE(result.ok()) << line;
    EXPECT_EQ(dumped, refusal) << line;
  }
  ASSERT_TRUE(first.connection.execute("CREATE TABLE tt (id INTEGER PRIMARY KEY)").has_value());
  const ScratchDir dir("roz_dump_fk_");
  auto [dumped, result] = first.run(".dump");
  ASSERT_TRUE(result.ok()) << dumped;
  Shell second;
  auto [restore, restored] = second.run(".read " + write_file(dir.path / "dump.sql", dumped));
  EXPECT_TRUE(restored.ok()) << restore << "\n" << dumped;
  EXPECT_EQ(second.run(".dump").first, dumped);
}

}  // namespace
}  // namespace roz::cli
