#include "sql/frontend/parse_statement.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sql/stmt/render.h"
#include "support/small_stack.h"

namespace roz::sql {
namespace {

std::string kinds(std::string_view sql, bool lenient = false) {
  auto r = split_and_parse_script(sql, lenient);
  if (!r) return r.error().message();
  std::string out;
  for (const Statement& s : *r) {
    if (!out.empty()) out += "; ";
    if (const auto* matview = s.get_if<CreateMatviewStmt>()) {
      out += matview->with_data ? "matview with data" : "matview no data";
    } else {
      out += render(s).substr(0, render(s).find_first_of(" ({"));
    }
  }
  return out;
}

TEST(ParseStatement, OneStatement) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT 1;", "Select(SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
                    "Literal(Integer(1)), alias: None }], from: \"\", from_alias: None, from_subquery: None, from_args: "
                    "None, from_json_table: None, joins: [], distinct: false, where_clause: None, order_by: [], limit: "
                    "None, offset: None, group_by: [], having: None }) })"},
      {"SELECT 1; SELECT 2", "unsupported: multiple statements"},
      {"-- nothing", "parse error: empty SQL"},
      {"REFRESH MATERIALIZED VIEW  Sales ;;", "RefreshMaterializedView(RefreshMatviewStmt { name: \"sales\", concurrently: false })"},
      {"REINDEX TABLE t", "Reindex(Table(\"t\"))"},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1\twith no\tDATA;",
       "CreateMaterializedView(CreateMatviewStmt { name: \"m\", select_sql: \"SELECT 1\", select_parsed: SelectQuery { "
       "ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: Literal(Integer(1)), alias: None }], "
       "from: \"\", from_alias: None, from_subquery: None, from_args: None, from_json_table: None, joins: [], distinct: "
       "false, where_clause: None, order_by: [], limit: None, offset: None, group_by: [], having: None }) }, with_data: "
       "false, if_not_exists: false })"},
      // The conversion runs after the generic dialect's second chance.
      {"SELECT a, FROM t FETCH FIRST 1 ROWS ONLY", "unsupported: FETCH"},
      {"SELECT t.a FROM u", "column 't.a' not found"},
      // A qualified wildcard over no source is refused for its table; over
      // a source, as unsupported.
      {"SELECT to_jsonb(t.*) FROM u", "table 't' not found"},
      {"SELECT T.* FROM u", "table 'T' not found"},
      {"SELECT to_jsonb(u.*) FROM u", "unsupported: qualified wildcard (table.*) as an argument of TO_JSONB: name the columns"},
      {"SELECT u.* FROM u", "unsupported: qualified wildcard (table.*)"},
      // Optimizer hints are refused by name, before anything else.
      {"SELECT /*+ SeqScan(t) */ TOP 1 a FROM t", "unsupported: SELECT optimizer hints"},
      {"INSERT /*+ APPEND */ OR REPLACE INTO t VALUES (1)", "unsupported: INSERT optimizer hints"},
      {"UPDATE /*+ x */ t SET a = 1 FROM u", "unsupported: UPDATE optimizer hints"},
      {"DELETE /*+ x */ t1, t2 FROM t", "unsupported: DELETE optimizer hints"},
      // A NUL byte is refused outside string constants, also in a statement
      // read by hand; inside one it is data.
      {"REFRESH MATERIALIZED VIEW a\0b"sv, "parse error: sql parser error: invalid null character in SQL text at line 1, column 28"},
      {"SELECT \"a\0\""sv, "parse error: sql parser error: invalid null character in SQL text at line 1, column 10"},
  };
  for (const Case& c : cases) {
    auto r = parse_statement(c.sql, false);
    EXPECT_EQ(r ? render(*r) : r.error().message(), c.expected) << c.sql;
  }
}

TEST(ParseStatement, Scripts) {
  EXPECT_EQ(kinds("BEGIN; REINDEX; INSERT INTO t VALUES (';'); REFRESH MATERIALIZED VIEW m; COMMIT;"),
            "Begin; Reindex; Insert; RefreshMaterializedView; Commit");
  EXPECT_EQ(kinds("CREATE MATERIALIZED VIEW a AS SELECT 1; CREATE TABLE t (x INT);"
                  "CREATE MATERIALIZED VIEW b AS SELECT 2 WITH NO DATA"),
            "matview with data; CreateTable; matview no data");
  EXPECT_EQ(kinds("CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; DELETE FROM v; END; SELECT 1"),
            "CreateTrigger; Select");
  EXPECT_EQ(kinds("/* only */ -- comments"), "parse error: empty SQL");
  // The first failure in text order decides, and nothing is returned.
  EXPECT_EQ(kinds("SELECT 1; SELECT * FROM t FOR UPDATE; SELEC 2"), "unsupported: query locking clause");
  EXPECT_EQ(kinds("SELECT 1; SELECT 2; SELEC 3"),
            "parse error: sql parser error: expected a statement, found 'SELEC' at line 1, column 2");
  // Scope checks follow the conversions of the whole script.
  EXPECT_EQ(kinds("SELECT u.a FROM t; SELEC 2"),
            "parse error: sql parser error: expected a statement, found 'SELEC' at line 1, column 2");
  EXPECT_EQ(kinds("SELECT 1; SELECT u.a FROM t"), "column 'u.a' not found");
  EXPECT_EQ(kinds("SELECT 1; SELECT u.a FROM t", true), "Select; Select");
  EXPECT_EQ(kinds("SELECT 1; SELECT count(u.*) FROM t"), "table 'u' not found");
  // Stored text resolves what it can: the wildcard stays refused.
  EXPECT_EQ(kinds("SELECT count(u.*) FROM t", true),
            "unsupported: qualified wildcard (table.*) as an argument of COUNT: name the columns");
  EXPECT_EQ(kinds(std::string_view("SELECT 1; REINDEX t\0", 20)),
            "parse error: sql parser error: invalid null character in SQL text at line 1, column 11");
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Conversion and the scope check recurse over the tree as deep as the
// parser did: on a thread with a small stack, a statement nested deeper
// than that stack holds is refused with the nesting error, never a crash.
TEST(ParseStatement, SmallStacksRefuseDeepStatementsInsteadOfOverflowing) {
  const std::string statements[] = {
      "SELECT " + repeat("(SELECT ", 50) + "1" + repeat(")", 50),
      "SELECT 1 " + repeat("WHERE EXISTS (SELECT 1 FROM t ", 49) + repeat(")", 49),
      "SELECT * FROM " + repeat("(SELECT * FROM ", 50) + "t" + repeat(") AS s", 50),
      "SELECT " + repeat("f(", 50) + "1" + repeat(")", 50),
      "SELECT " + repeat("CASE WHEN ", 50) + "1" + repeat(" THEN 1 END", 50),
  };
  for (const std::string& sql : statements) {
    std::string outcome;
    ASSERT_TRUE(test::run_with_stack(256 * 1024, [&] {
      auto r = parse_statement(sql, true);
      outcome = r ? "converted" : r.error().message();
    }));
    EXPECT_TRUE(outcome == "converted" || outcome == "parse error: sql parser error: recursion limit exceeded")
        << sql << ": " << outcome;
  }
}

}  // namespace
}  // namespace roz::sql
