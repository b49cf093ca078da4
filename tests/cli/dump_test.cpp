// SQL literals and names of the dump, and the gathering of script lines into
// statements, which keeps line feeds inside quoted texts.
#include <gtest/gtest.h>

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
      "-0",
      "100000000000000000000",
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
  EXPECT_EQ(sql_literals(values), expected);
}

TEST(Dump, IdentifiersQuotedWhereNeeded) {
  const struct {
    const char* name;
    const char* written;
  } cases[] = {{"users", "users"},       {"_t1$", "_t1$"},     {"name", "name"},
               {"select", "\"select\""}, {"Mixed", "\"Mixed\""}, {"two words", "\"two words\""},
               {"a\"b", "\"a\"\"b\""},   {"1st", "\"1st\""},   {"", "\"\""}};
  for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.name), c.written) << c.name;
}

// Feeds lines the way `.read` does (data lines inside quotes included) and
// returns the statements completed.
std::vector<std::string> gathered(const std::vector<std::string>& lines, bool backslash_escapes) {
  StatementGatherer g(backslash_escapes);
  std::vector<std::string> out;
  for (const auto& line : lines) {
    g.append(line);
    if (g.complete()) out.push_back(g.take());
  }
  if (!g.empty()) out.push_back("pending: " + g.take());
  return out;
}

TEST(StatementGatherer, JoinsLinesAndKeepsLineFeedsInsideQuotes) {
  EXPECT_EQ(gathered({"SELECT", "  1,", "2;"}, false), (std::vector<std::string>{"SELECT   1, 2;"}));
  EXPECT_EQ(gathered({"INSERT INTO t VALUES ('a", "", ".quit", "-- b');"}, false),
            (std::vector<std::string>{"INSERT INTO t VALUES ('a\n\n.quit\n-- b');"}));
  EXPECT_EQ(gathered({"SELECT 'a;b'", ";", "SELECT 1; SELECT 2;"}, false),
            (std::vector<std::string>{"SELECT 'a;b' ;", "SELECT 1; SELECT 2;"}));
  // A text ending in a backslash closes at its quote unless backslashes escape.
  EXPECT_EQ(gathered({"SELECT 'C:\\';"}, false), (std::vector<std::string>{"SELECT 'C:\\';"}));
  EXPECT_EQ(gathered({"SELECT 'C:\\';"}, true), (std::vector<std::string>{"pending: SELECT 'C:\\';"}));
  EXPECT_EQ(gathered({"SELECT \"it's\";"}, false), (std::vector<std::string>{"SELECT \"it's\";"}));
}

}  // namespace
}  // namespace roz::cli
