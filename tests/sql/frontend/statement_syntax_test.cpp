#include "sql/frontend/statement_syntax.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/frontend/script_split.h"
#include "sql/parser/parser.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using parser::Statement;

// A compact description of a parsed statement for expectations.
std::string describe(const ParsedStatement& s) {
  if (auto* hand = std::get_if<sql::Statement>(&s)) {
    if (auto* r = hand->get_if<RefreshMatviewStmt>()) return "refresh " + r->name + (r->concurrently ? " concurrently" : "");
    const auto& target = hand->as<ReindexTarget>();
    if (target.is<ReindexTarget::All>()) return "reindex all";
    if (auto* t = target.get_if<ReindexTarget::Table>()) return "reindex table " + t->name;
    if (auto* t = target.get_if<ReindexTarget::Index>()) return "reindex index " + t->name;
    return "reindex table-or-index " + target.as<ReindexTarget::TableOrIndex>().name;
  }
  const auto& st = std::get<Statement>(s);
  if (auto* v = st.get_if<parser::CreateView>(); v && v->materialized) {
    return std::string("matview ") + (v->with_data.value_or(true) ? "with data" : "no data");
  }
  if (st.is<parser::Query>()) return "query";
  if (st.is<parser::CreateTrigger>()) return "trigger";
  if (st.is<parser::CreateView>()) return "view";
  if (st.is<parser::StartTransaction>()) return "begin";
  return "other";
}

std::string one(std::string_view sql) {
  auto r = parse_statement_syntax(sql);
  return r ? describe(*r) : r.error().message();
}

std::string script(std::string_view sql) {
  auto r = parse_script_syntax(sql);
  if (!r) return r.error().message();
  std::string out;
  for (const auto& s : *r) out += (out.empty() ? "" : "; ") + describe(s);
  return out;
}

TEST(StatementSyntax, OneStatement) {
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT 1;", "query"},
      {";;;", "parse error: empty SQL"},
      {"  \n\t", "parse error: empty SQL"},
      {"-- only a comment", "parse error: empty SQL"},
      {"SELECT 1; SELECT 2", "unsupported: multiple statements"},
      // The generic dialect's second chance; its own errors never show.
      {"SELECT a, FROM t", "query"},
      {"SELECT `a` FROM t", "query"},
      {"SELEC 1", "parse error: sql parser error: expected a statement, found 'SELEC' at line 1, column 1"},
      {"SELECT a, FROM", "parse error: sql parser error: expected an expression, found 'FROM' at line 1, column 11"},
      // Hand-parsed REFRESH MATERIALIZED VIEW.
      {"REFRESH MATERIALIZED VIEW  Sales ;;", "refresh sales"},
      {"refresh materialized view concurrently \"MV\"", "refresh mv concurrently"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY", "refresh concurrently"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY\xC2\xA0m", "refresh m concurrently"},
      {"REFRESH MATERIALIZED VIEW m extra words", "refresh m"},
      {"REFRESH MATERIALIZED VIEW", "parse error: REFRESH MATERIALIZED VIEW requires a name"},
      {"REFRESH MATERIALIZED VIEW \";\"", "parse error: REFRESH MATERIALIZED VIEW requires a name"},
      // Hand-parsed REINDEX.
      {"REINDEX", "reindex all"},
      {"reindex database;", "reindex all"},
      {"REINDEX TABLE t", "reindex table t"},
      {"REINDEX INDEX \"My\".Idx", "reindex index My.Idx"},
      {"REINDEX idx", "reindex table-or-index idx"},
      {"REINDEX SCHEMA public", "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"},
      {"REINDEX TABLE", "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"},
      {"REINDEX (VERBOSE) TABLE t", "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"},
      {"REINDEX TABLE CONCURRENTLY t", "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"},
      {"REINDEX DATABASE d", "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"},
      {"REINDEX TABLE t extra", "parse error: sql parser error: expected end of input, found 'extra' at line 1, column 17"},
      {"REINDEX TABLE 'x'", "parse error: sql parser error: expected an identifier, found string 'x' at line 1, column 15"},
      {"reindex_log", "parse error: sql parser error: expected a statement, found 'reindex_log' at line 1, column 1"},
      {"reindex\xC3\xA9", "parse error: sql parser error: expected a statement, found 'reindex\xC3\xA9' at line 1, column 1"},
      // WITH NO DATA, removed by the pre-pass or read by the parser.
      {"CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA", "matview no data"},
      {"create materialized view m as select 1\twith\tno\tdata;", "matview no data"},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1 WITH DATA", "matview with data"},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1", "matview with data"},
      {"CREATE MATERIALIZED VIEW m AS SELECT ' WITH NO DATA'", "matview with data"},
      {"CREATE VIEW v AS SELECT 1 WITH NO DATA",
       "parse error: sql parser error: expected ';' or end of input, found 'WITH' at line 1, column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.sql), c.result) << c.sql;
  const std::string deep = "SELECT " + std::string(parser::kNestingLimit + 1, '(') + "1" +
                           std::string(parser::kNestingLimit + 1, ')');
  EXPECT_EQ(one(deep), "parse error: sql parser error: recursion limit exceeded");
}

TEST(StatementSyntax, Scripts) {
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT 1;\n  SELECT 2 ;SELECT 3;", "query; query; query"},
      {"SELECT 'a;b'; SELECT \"c;d\" FROM t; SELECT $f$;$f$; SELECT 1 -- ;\n; /* ; */ SELECT 2", "query; query; query; query; query"},
      {"-- a\n/* b */ ; -- c", "parse error: empty SQL"},
      {"-- a\nSELECT 1; -- b\nSELECT 2; -- c", "query; query"},
      {"SELECT 1; REINDEX t; REFRESH MATERIALIZED VIEW m; SELECT 2", "query; reindex table-or-index t; refresh m; query"},
      {"CREATE MATERIALIZED VIEW a AS SELECT 1; CREATE MATERIALIZED VIEW b AS SELECT 2 WITH NO DATA",
       "matview with data; matview no data"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = n + 1; DELETE FROM v; END; BEGIN",
       "trigger; begin"},
      {"SELECT 1; SELECT 2; SELEC 3", "parse error: sql parser error: expected a statement, found 'SELEC' at line 1, column 2"},
      {"SELECT 1; REINDEX SCHEMA s; SELEC 3", "unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name"},
  };
  for (const auto& c : cases) EXPECT_EQ(script(c.sql), c.result) << c.sql;
}

TEST(StatementSyntax, FallbackReturnsTheSystemDialectsError) {
  auto r = parse_with_dialect_fallback("SELECT a, FROM");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "expected an expression, found 'FROM' at line 1, column 11");
  auto generic_only = parse_with_dialect_fallback("SELECT TOP 1 a FROM t");
  ASSERT_TRUE(generic_only);
  EXPECT_TRUE(generic_only->front().as<parser::Query>().body->as<parser::Select>().top);
}

// Random edits of scripts built from statement pieces never crash the
// splitting, the pre-pass or the hand-parsed statements.
TEST(StatementSyntax, MutatedScriptsNeverCrash) {
  const char* const pieces[] = {
      "SELECT 'a;b'", "REFRESH MATERIALIZED VIEW CONCURRENTLY m", "REINDEX TABLE t",
      "CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA", "CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END",
      "SELECT $x$;$x$", "/* c; */", "-- d;\n", "SELECT \"q;\"", ";", " ", "BEGIN", "END", "CASE", "$", "'", "\"",
  };
  const std::uint64_t seed = roz::test::storage_seed("StatementSyntax.MutatedScriptsNeverCrash");
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 3000; ++i) {
    std::string sql;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) sql += pieces[rng() % std::size(pieces)];
    if (!sql.empty() && rng() % 2) sql.erase(rng() % sql.size(), 1 + rng() % 4);
    (void)parse_script_syntax(sql);
    (void)parse_statement_syntax(sql);
    auto stripped = strip_with_no_data(sql);
    EXPECT_LE(stripped.text.size(), sql.size()) << "seed " << seed << ": " << sql;
  }
}

}  // namespace
}  // namespace roz::sql
