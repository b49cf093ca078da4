// The line editor's questions to the shell: completion candidates, the
// history hint, highlighting spans, the input check and the schema lists.
#include "cli/helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/catalog_fixture.h"

namespace roz::cli {
namespace {

std::vector<std::string> inserts(const Completion& c) {
  std::vector<std::string> out;
  for (const auto& candidate : c.candidates) out.push_back(candidate.insert_text);
  return out;
}

ShellHelper helper_with(std::vector<std::string> tables, std::vector<std::string> columns) {
  auto db = test::memory_database();
  auto connection = std::move(*sql::Connection::open(db));
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::string sql = "CREATE TABLE \"" + tables[i] + "\" (k INTEGER PRIMARY KEY";
    if (i == 0) {
      for (const auto& column : columns) sql += ", \"" + column + "\" TEXT";
    }
    EXPECT_TRUE(connection.execute(sql + ")").has_value()) << sql;
  }
  ShellHelper helper;
  helper.refresh_schema(connection);
  return helper;
}

TEST(ShellHelper, RefreshSortsTablesAndMergesColumns) {
  auto db = test::memory_database();
  auto connection = std::move(*sql::Connection::open(db));
  for (const char* sql : {"CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, Email TEXT)",
                          "CREATE TABLE usage (id INTEGER PRIMARY KEY, amount REAL)"}) {
    ASSERT_TRUE(connection.execute(sql).has_value()) << sql;
  }
  ShellHelper helper;
  EXPECT_TRUE(helper.table_names().empty());
  helper.refresh_schema(connection);
  EXPECT_EQ(helper.table_names(), (std::vector<std::string>{"usage", "users"}));
  EXPECT_EQ(helper.column_names(), (std::vector<std::string>{"amount", "email", "id", "name"}));
}

TEST(ShellHelper, CompletionCandidates) {
  const ShellHelper helper = helper_with({"users", "usage"}, {"count", "name", "nation", "users"});
  std::vector<std::string> all_dots(DOT_COMMAND_NAMES.begin(), DOT_COMMAND_NAMES.end());
  const struct {
    std::string line;
    std::size_t cursor;
    std::size_t start;
    std::vector<std::string> inserted;
  } cases[] = {
      {"", 0, 0, {}},
      {"select", 0, 0, {}},
      {".HE", 3, 0, {".help", ".headers"}},
      {".", 1, 0, all_dots},
      {".upg", 4, 0, {}},
      {".mode b", 7, 0, {}},
      {".schema us", 10, 0, {}},
      {"sel", 3, 0, {"select"}},
      {"SEL", 3, 0, {"SELECT"}},
      {"Sel", 3, 0, {"SELECT"}},
      {"in", 2, 0, {"insert", "into", "index", "integer", "in", "inner"}},
      {"select * from US", 16, 14, {"usage", "users"}},
      // the keyword candidate count hides the column count, COUNT does not
      {"co", 2, 0, {"commit", "count", "coalesce"}},
      {"CO", 2, 0, {"COMMIT", "COUNT", "COALESCE", "count"}},
      {"t.na", 4, 2, {"name", "nation"}},
      {"x\u20acna", 6, 4, {"name", "nation"}},
      {"select na from t", 9, 7, {"name", "nation"}},
      {"select ", 7, 7, {}},
  };
  for (const auto& c : cases) {
    const Completion got = helper.completion_candidates(c.line, c.cursor);
    EXPECT_EQ(inserts(got), c.inserted) << c.line;
    if (!c.inserted.empty()) {
      EXPECT_EQ(got.start, c.start) << c.line;
    }
  }
  // Keywords are displayed as listed, whatever case they are inserted in.
  EXPECT_EQ(helper.completion_candidates("sel", 3).candidates[0].display_text, "SELECT");
}

TEST(ShellHelper, HistoryHint) {
  const ShellHelper helper;
  const std::deque<std::string> history = {"select a from users;", "select b from t;", "insert into t values (1);"};
  const struct {
    std::string line;
    std::size_t cursor;
    std::size_t position;
    std::optional<std::string> hint;
  } cases[] = {
      {"select a f", 10, 3, "rom users;"},
      {"select a f", 5, 3, std::nullopt},
      {"select", 6, 3, " b from t;"},          // the newest match
      {"select", 6, 0, " a from users;"},      // from the position on, towards older ones
      {"select a from users;", 20, 3, std::nullopt},
      {"select b from t;", 16, 3, std::nullopt},  // an equal entry ends the search
      {"SELECT", 6, 3, std::nullopt},
      {"", 0, 3, std::nullopt},
      {"update", 6, 3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(helper.history_hint(c.line, c.cursor, history, c.position), c.hint) << c.line;
  EXPECT_EQ(helper.history_hint("a", 1, {}, 0), std::nullopt);
}

TEST(ShellHelper, HighlightSpans) {
  const ShellHelper helper;
  const std::string K = "\x1b[1m\x1b[34m", KC = "\x1b[39m\x1b[0m", S = "\x1b[32m", N = "\x1b[36m", C = "\x1b[39m";
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"", ""},
      {".tables x", "\x1b[1m\x1b[33m.tables x\x1b[39m\x1b[0m"},
      {" .tables", " .tables"},
      {"select 'a;b', 3.14 from t", K + "select" + KC + " " + S + "'a;b'" + C + ", " + N + "3.14" + C + " " + K +
                                        "from" + KC + " t"},
      {"selected t1 _x", "selected t1 _x"},
      {"1e5", N + "1" + C + "e5"},
      {"select 'abc", K + "select" + KC + " " + S + "'abc" + C},
      {"'it''s'", S + "'it'" + C + S + "'s'" + C},
      {"\"Select\" (x)", "\"" + K + "Select" + KC + "\" (x)"},
      {"\u00e9t\u00e9 null", "\u00e9t\u00e9 " + K + "null" + KC},
  };
  for (const auto& c : cases) EXPECT_EQ(helper.highlight_sql(c.line), c.shown) << c.line;
  EXPECT_TRUE(helper.wants_redraw("x", 1, EditKind::Move));
}

TEST(ShellHelper, InputComplete) {
  const ShellHelper helper;
  const struct {
    const char* buffer;
    bool complete;
  } cases[] = {
      {"", true},
      {"  \t\n ", true},
      {"  .quit  ", true},
      {"select 1", false},
      {"select 1;", true},
      {"select 1;\u3000", true},
      {"select ';'", false},
      {"select \"it's\";", true},
      {"select 1; -- don't", false},
      {"select 'a\\';", true},  // a backslash escapes nothing here
      {"select 1\nfrom t;", true},
  };
  for (const auto& c : cases) EXPECT_EQ(helper.input_complete(c.buffer), c.complete) << c.buffer;
}

}  // namespace
}  // namespace roz::cli
