// SQL literals of the dump, and the gathering of script lines into
// statements.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/dump.h"
#include "cli/statement_gatherer.h"

namespace roz::cli {
namespace {

using sql::Value;

TEST(Dump, LiteralsOfEveryKind) {
  const std::uint8_t bytes[] = {0x00, 0xAB};
  const float components[] = {1.0f, 0.5f, -2.0f};
  const std::vector<Value> values = {
      Value::null(),
      Value::integer(-7),
      Value::real(2.5),
      Value::real(3.0),
      Value::real(-0.0),
      Value::real(1e20),
      Value::real(std::numeric_limits<double>::quiet_NaN()),
      Value::real(std::numeric_limits<double>::infinity()),
      Value::real(-std::numeric_limits<double>::infinity()),
      Value::text("it's"),
      Value::text("two\nlines \\ and a\r"),
      Value::blob(bytes),
      Value::blob({}),
      Value::boolean(true),
      Value::date(0),
      Value::json("{\"a\": 'x'}"),
      Value::array(std::vector<Value>{Value::text("a"), Value::text("b")}),
      Value::array(std::vector<Value>{}),
      Value::vector(components),
  };
  const std::vector<std::string> expected = {
      "NULL",
      "-7",
      "2.5",
      "3",
      "-0.0",
      "100000000000000000000",
      "CAST('NaN' AS REAL)",
      "CAST('Infinity' AS REAL)",
      "CAST('-Infinity' AS REAL)",
      "'it''s'",
      "'two\nlines \\ and a\r'",
      "X'00AB'",
      "X''",
      "TRUE",
      "DATE '1970-01-01'",
      "'{\"a\": ''x''}'::json",
      "ARRAY['a', 'b']",
      "ARRAY[]",
      "'[1,0.5,-2]'::VECTOR(3)",
  };
  auto literals = sql_literals(values);
  ASSERT_TRUE(literals.has_value()) << literals.error().error.message();
  EXPECT_EQ(*literals, expected);
}

// Feeds lines the way the readers do (lines inside quotes included) and
// returns the statements finished, then what is left pending.
std::vector<std::string> gathered(const std::vector<std::string>& lines) {
  StatementGatherer g;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    g.append(line);
    for (GatheredStatement& sql : g.take_finished()) out.push_back(std::to_string(sql.line) + ": " + sql.sql);
  }
  if (!g.empty()) out.push_back("pending: " + g.take().sql);
  return out;
}

TEST(StatementGatherer, KeepsLineBreaksAndCutsWhereTheEngineDoes) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines lines;
    Lines statements;
  } cases[] = {
      // A "--" comment ends at its line; the statements after it survive.
      {{"-- setup script", "CREATE TABLE c(id INTEGER PRIMARY KEY);", "INSERT INTO c VALUES (1); -- trailing comment",
        "INSERT INTO c VALUES (2);", "/* block */ INSERT INTO c VALUES (3);"},
       {"2: -- setup script\nCREATE TABLE c(id INTEGER PRIMARY KEY)", "3: INSERT INTO c VALUES (1)",
        "4: -- trailing comment\nINSERT INTO c VALUES (2)", "5: /* block */ INSERT INTO c VALUES (3)"}},
      {{"", "SELECT", "  1,", "2;"}, {"2: SELECT\n  1,\n2"}},
      {{"SELECT 1; SELECT 'a;b';;", "-- only a comment"}, {"1: SELECT 1", "1: SELECT 'a;b'"}},
      {{"INSERT INTO t VALUES ('a", "", ".quit", "-- b');"}, {"1: INSERT INTO t VALUES ('a\n\n.quit\n-- b')"}},
      // Backslashes are ordinary characters, as in the engine's literals.
      {{"SELECT 'C:\\';"}, {"1: SELECT 'C:\\'"}},
      {{"SELECT $$a;", "b$$;"}, {"1: SELECT $$a;\nb$$"}},
      {{"CREATE TRIGGER g AFTER INSERT ON t BEGIN", "  DELETE FROM u;", "END;"},
       {"1: CREATE TRIGGER g AFTER INSERT ON t BEGIN\n  DELETE FROM u;\nEND"}},
      // A carriage return before the line feed is the line end's, except
      // inside a quoted text (string, name, dollar quote), where it is data.
      {{"SELECT 1,\r", "2;\r", "SELECT 'a\r", "b\r', \"x\r", "y\";\r", "SELECT $$\r", "$$; -- c\r"},
       {"1: SELECT 1,\n2", "3: SELECT 'a\r\nb\r', \"x\r\ny\"", "6: SELECT $$\r\n$$"}},
      {{"SELECT 'a\rb\r\r", "';"}, {"1: SELECT 'a\rb\r\r\n'"}},
      {{"/* a\r", "*/ SELECT 1;"}, {"2: /* a\r\n*/ SELECT 1"}},
      {{"SELECT 1", "+ 1"}, {"pending: SELECT 1\n+ 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gathered(c.lines), c.statements) << c.lines.front();
}

// Bytes that are not UTF-8 are gathered as they come; each statement
// holding one says where in the input its first one stands, whatever
// statements, lines and characters came before it.
TEST(StatementGatherer, PlacesTheFirstByteThatIsNotUtf8) {
  using Lines = std::vector<std::string>;
  const struct {
    Lines lines;
    Lines statements;  // "line: sql @ line:column" of the first bad byte
  } cases[] = {
      {{"SELECT 'caf\xe9';"}, {"1: SELECT 'caf\xe9' @ 1:12"}},
      {{"SELECT 1; SELECT 'x\xff';"}, {"1: SELECT 1", "1: SELECT 'x\xff' @ 1:20"}},
      {{"SELECT '\xff'; SELECT '\xfe';"}, {"1: SELECT '\xff' @ 1:9", "1: SELECT '\xfe' @ 1:21"}},
      {{"SELECT '\u00e9'; SELECT '\xff';"}, {"1: SELECT '\u00e9'", "1: SELECT '\xff' @ 1:21"}},
      {{"", "INSERT INTO v", "VALUES ('\xe9\xa9x');"}, {"2: INSERT INTO v\nVALUES ('\xe9\xa9x') @ 3:10"}},
      {{"SELECT 1; SELECT", "'\xff';"}, {"1: SELECT 1", "1: SELECT\n'\xff' @ 2:2"}},
      {{"SELECT 'a\r", "\xff';\r"}, {"1: SELECT 'a\r\n\xff' @ 2:1"}},
      {{"-- caf\xe9", "SELECT 1;"}, {"2: -- caf\xe9\nSELECT 1 @ 1:7"}},
      {{"SELECT 2;", "SELECT '\xff'"}, {"1: SELECT 2", "pending: 2: SELECT '\xff' @ 2:9"}},
  };
  for (const auto& c : cases) {
    StatementGatherer g;
    Lines out;
    const auto text = [](const GatheredStatement& sql) {
      std::string line = std::to_string(sql.line) + ": " + sql.sql;
      if (sql.invalid_utf8) {
        line += " @ " + std::to_string(sql.invalid_utf8->line) + ":" + std::to_string(sql.invalid_utf8->column);
      }
      return line;
    };
    for (const auto& line : c.lines) {
      g.append(line);
      for (const GatheredStatement& sql : g.take_finished()) out.push_back(text(sql));
    }
    if (!g.empty()) out.push_back("pending: " + text(g.take()));
    EXPECT_EQ(out, c.statements) << c.lines.front();
  }
}

TEST(StatementGatherer, KnowsWhenTheNextLineIsData) {
  StatementGatherer g;
  g.append("-- a comment");
  EXPECT_TRUE(g.empty());
  EXPECT_FALSE(g.in_quotes());
  g.append("SELECT 'open");
  EXPECT_FALSE(g.empty());
  EXPECT_TRUE(g.in_quotes());
  g.append("still open' /* and a");
  EXPECT_TRUE(g.in_quotes());
  g.append("comment */ ;");
  EXPECT_FALSE(g.in_quotes());
  const std::vector<GatheredStatement> expected = {
      {"-- a comment\nSELECT 'open\nstill open' /* and a\ncomment */", 2}};
  EXPECT_EQ(g.take_finished(), expected);
  EXPECT_TRUE(g.empty());
}

}  // namespace
}  // namespace roz::cli
