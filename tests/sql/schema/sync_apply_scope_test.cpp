// Statements run inside a sync apply scope: UNIQUE and the references of
// moved parent keys hold for what the transaction commits, not after each
// row, and the commit settles the unique keys two rows held at once.
#include "sql/schema/sync_apply_scope.h"

#include <gtest/gtest.h>

#include "support/connection_fixture.h"

namespace roz::sql {
namespace {

class SyncApplyScopeTest : public test::ConnectionFixture {
 protected:
  // Runs `statements` in one transaction inside a scope; the COMMIT's
  // error, or "ok".
  std::string commit_in_scope(const std::vector<std::string>& statements) {
    SyncApplyScope scope;
    exec("BEGIN");
    for (const std::string& sql : statements) {
      auto r = connection_->execute(sql);
      if (!r) {
        exec("ROLLBACK");
        return "statement failed: " + r.error().message();
      }
    }
    auto committed = connection_->execute("COMMIT");
    return committed ? "ok" : committed.error().message();
  }
  bool sound() {
    auto report = db_->integrity_check(true, std::nullopt);
    return report && report->findings.empty();
  }
  std::string by_index(const std::string& value) {
    const auto lines = row_lines("SELECT id FROM u WHERE v = '" + value + "'");
    std::string out;
    for (const std::string& line : lines) out += line;
    return out;
  }
};

TEST_F(SyncApplyScopeTest, UniqueKeysAreSettledAtTheCommit) {
  const std::string violated = "unique constraint violated on table 'u' (v)";
  struct Case {
    const char* what;
    std::vector<std::string> statements;
    std::string outcome;
    std::vector<std::string> rows;  // afterwards
  } cases[] = {
      {"two rows swap",
       {"UPDATE u SET v = 'b' WHERE id = 1", "UPDATE u SET v = 'a' WHERE id = 2"},
       "ok",
       {"1|b|", "2|a|", "3|c|", "4|d|"}},
      // The entry of 'b' goes twice with a row that did not own it, and
      // two rows end up holding it.
      {"a key erased by rows that did not own its entry",
       {"UPDATE u SET v = 'b' WHERE id = 1", "UPDATE u SET v = 'x' WHERE id = 2", "UPDATE u SET v = 'b' WHERE id = 3",
        "UPDATE u SET v = 'y' WHERE id = 1", "UPDATE u SET v = 'b' WHERE id = 4"},
       violated,
       {"1|a|", "2|b|", "3|c|", "4|d|"}},
      {"a row only the listener has keeps its key",
       {"INSERT INTO u VALUES (5, 'c')"},
       violated,
       {"1|a|", "2|b|", "3|c|", "4|d|"}},
      // 'b' is contested, then nobody holds it: its entry is gone.
      {"a contested key left by all",
       {"UPDATE u SET v = 'b' WHERE id = 1", "UPDATE u SET v = 'e' WHERE id = 2", "UPDATE u SET v = 'f' WHERE id = 1",
        "INSERT INTO u VALUES (6, 'b')", "DELETE FROM u WHERE id = 6"},
       "ok",
       {"1|f|", "2|e|", "3|c|", "4|d|"}},
  };
  for (const Case& c : cases) {
    exec("DROP TABLE IF EXISTS u");
    exec("CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
    exec("INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')");
    EXPECT_EQ(commit_in_scope(c.statements), c.outcome) << c.what;
    EXPECT_EQ(row_lines("SELECT * FROM u ORDER BY id"), c.rows) << c.what;
    EXPECT_TRUE(sound()) << c.what;
    for (const std::string& line : c.rows) {
      const std::string id = line.substr(0, line.find('|'));
      const std::string value = line.substr(line.find('|') + 1, 1);
      EXPECT_EQ(by_index(value), id + "|") << c.what << ": " << value;
    }
  }
  EXPECT_EQ(by_index("b"), "");
  // Outside a scope a swap fails at its first row.
  EXPECT_EQ(row_lines("UPDATE u SET v = 'c' WHERE id = 1"), std::vector<std::string>{"ERROR " + violated});
}

TEST_F(SyncApplyScopeTest, MovedParentKeysSetOffNothingAndAreCheckedAtTheCommit) {
  exec("CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE)");
  exec("CREATE TABLE c (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p (code) ON DELETE CASCADE ON UPDATE CASCADE)");
  exec("CREATE TABLE r (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p (code) ON UPDATE RESTRICT)");
  exec("INSERT INTO p VALUES (1, 'a'), (2, 'b')");
  exec("INSERT INTO c VALUES (10, 'a')");
  exec("INSERT INTO r VALUES (20, 'b')");
  // The parent of 'a' goes and another row takes its key: nothing cascades
  // and the child still has a parent.
  EXPECT_EQ(commit_in_scope({"DELETE FROM p WHERE id = 1", "UPDATE p SET code = 'a' WHERE id = 2",
                             "INSERT INTO p VALUES (3, 'b')"}),
            "ok");
  EXPECT_EQ(row_lines("SELECT * FROM c"), std::vector<std::string>{"10|a|"});
  EXPECT_EQ(row_lines("SELECT * FROM r"), std::vector<std::string>{"20|b|"});
  // A key no row takes again leaves its children without a parent.
  EXPECT_EQ(commit_in_scope({"UPDATE p SET code = 'z' WHERE id = 3"}), "FOREIGN KEY constraint violated: p");
  EXPECT_EQ(row_lines("SELECT * FROM p ORDER BY id"), (std::vector<std::string>{"2|a|", "3|b|"}));
  EXPECT_TRUE(sound());
}

}  // namespace
}  // namespace roz::sql
