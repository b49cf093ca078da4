// The maintenance and audit commands on a database file: `.upgrade` and
// `.audit` with and without verify, on a healthy log, a log with a changed
// entry and a database without audit logging.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "cli/audit_command.h"
#include "cli/commands.h"
#include "support/temp_dir.h"

namespace roz::cli {
namespace {

struct FileShell {
  test::TempDir dir;
  std::string path = dir.file("db.kestrix");
  bool audit;
  std::shared_ptr<core::Database> db;
  std::optional<sql::Connection> connection;
  ShellSettings settings;

  explicit FileShell(bool audit_log = true) : audit(audit_log) { start(true); }

  void start(bool create) {
    core::DatabaseBuilder b;
    b.path = path;
    b.argon2_profile = core::Argon2Profile::Iot;
    b.audit.enabled = audit;
    const std::string_view pw = "pw";
    b.passphrase(std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()));
    auto opened = create ? std::move(b).create() : std::move(b).open();
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    connection.emplace(std::move(*sql::Connection::open(db)));
  }
  void stop() {
    connection.reset();
    db.reset();
  }
  std::pair<std::string, bool> run(std::string_view line) {
    StringWriter out;
    const DotResult r = dispatch_dot_command(line, *db, *connection, settings, out);
    return {out.text(), r.ok()};
  }
  void sql(std::string_view text) { ASSERT_TRUE(connection->execute(text).has_value()) << text; }
};

TEST(MaintenanceCommands, UpgradeRefreshesEveryTableAndRefusesAnOpenWriter) {
  for (bool audit : {true, false}) {
    SCOPED_TRACE(audit);
    FileShell shell(audit);
    shell.sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    shell.sql("INSERT INTO t VALUES (1, 'kept')");
    const std::size_t tables = shell.db->manager().read_catalog()->size();
    const std::string report = "Tables refreshed: " + std::to_string(tables) +
                               "\nCommit slots: sealed V1, header flag set\n"
                               "Audit log: already current (or disabled)\n";
    const auto slot_before = shell.db->manager().commit_slot().txn_id;
    EXPECT_EQ(shell.run(".upgrade"), std::pair(report, true));
    EXPECT_EQ(shell.db->manager().commit_slot().txn_id, slot_before + 2);  // both slots rewritten
    EXPECT_EQ(shell.run(".UPGRADE again"), std::pair(report, true));

    shell.sql("BEGIN");
    shell.sql("INSERT INTO t VALUES (2, 'pending')");
    const auto slot_in_txn = shell.db->manager().commit_slot().txn_id;
    EXPECT_EQ(shell.run(".upgrade"), std::pair(std::string("Error: a write transaction is already active\n"), false));
    EXPECT_EQ(shell.db->manager().commit_slot().txn_id, slot_in_txn);
    shell.sql("COMMIT");
    shell.stop();
    shell.start(false);
    auto rows = shell.connection->execute("SELECT count(*) FROM t");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(shell.run(".verify").second, true);
  }
}

TEST(AuditCommand, ListsAndVerifiesTheLog) {
  FileShell shell;
  const std::string backup = shell.dir.file("copy.kestrix");
  ASSERT_TRUE(shell.run(".backup " + backup).second);
  const auto [listing, listed] = shell.run(".audit");
  EXPECT_TRUE(listed);
  const std::regex expected(
      "-- db\\.kestrix\\.kestrix-audit --\n"
      "\\[seq=   1\\] +[0-9]{19,20} Database created  AES-256-CTR, Argon2id\n"
      "\\[seq=   2\\] +[0-9]{19,20} Backup created  " + std::regex_replace(backup, std::regex("[.]"), "\\.") + "\n"
      "Total: 2 entries\n");
  EXPECT_TRUE(std::regex_match(listing, expected)) << listing;

  const std::string valid =
      "db.kestrix.kestrix-audit: valid (2 entries)\nEntries verified: 2\nHMAC chain: valid\n"
      "Header-count consistency: no mismatch observed (not an anti-rollback guarantee)\n";
  EXPECT_EQ(shell.run(".audit Verify"), std::pair(valid, true));
  for (const char* line : {".audit verify now", ".audit list"}) {
    EXPECT_EQ(shell.run(line), std::pair(std::string("Usage: .audit [verify]\n"), false)) << line;
  }

  // One changed byte in the first entry's detail breaks the chain there.
  shell.stop();
  const std::string log = shell.path + ".kestrix-audit";
  std::string bytes;
  {
    std::ifstream in(log, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes[64 + 4 + 4 + 8 + 8 + 2 + 2] ^= 1;
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  shell.start(false);
  const auto [report, ok] = shell.run(".audit verify");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(report.starts_with("db.kestrix.kestrix-audit: BROKEN\n  chain break at sequence: 1\n")) << report;
  EXPECT_NE(report.find("HMAC chain: BROKEN\n"), std::string::npos) << report;
  // The listing shows what verifies (nothing, past a break at 1), then the break.
  EXPECT_EQ(shell.run(".audit"),
            std::pair(std::string("No audit entries.\ndb.kestrix.kestrix-audit: chain break at sequence 1\n"), false));
}

TEST(AuditCommand, WithoutAuditLogging) {
  FileShell shell(false);
  EXPECT_EQ(shell.run(".audit"), std::pair(std::string("Audit logging is not enabled.\n"), true));
  EXPECT_EQ(shell.run(".audit verify"),
            std::pair(std::string("Error: I/O error: audit logging is not enabled\n"), false));
}

TEST(AuditCommand, PathLabel) {
  const struct {
    const char* path;
    const char* label;
  } cases[] = {{"/a/b/db.kestrix-audit.2", "db.kestrix-audit.2"}, {"plain", "plain"}, {"/a/..", "/a/.."},
               {"/a/b/", "/a/b/"}, {"/a/bad\xff", "bad\xef\xbf\xbd"}};
  for (const auto& c : cases) EXPECT_EQ(path_label(c.path), c.label) << c.path;
}

}  // namespace
}  // namespace roz::cli
