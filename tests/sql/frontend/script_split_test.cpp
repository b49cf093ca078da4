#include "sql/frontend/script_split.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roz::sql {
namespace {

std::vector<std::string> ranges(std::string_view sql) {
  std::vector<std::string> out;
  for (auto r : split_statement_ranges(sql)) out.emplace_back(r);
  return out;
}

using Strings = std::vector<std::string>;

TEST(ScriptSplit, SemicolonsOutsideQuotesCommentsAndTriggerBodiesEndStatements) {
  struct Case {
    const char* sql;
    Strings ranges;
  };
  const Case cases[] = {
      {"SELECT 1; SELECT 2 ;\n SELECT 3;", {"SELECT 1", " SELECT 2 ", "\n SELECT 3"}},
      {"SELECT 'it''s; fine'; SELECT \"a;\"\"b\"", {"SELECT 'it''s; fine'", " SELECT \"a;\"\"b\""}},
      {"CREATE FUNCTION f() AS $fn$ a; b $fn$; SELECT $$;$$", {"CREATE FUNCTION f() AS $fn$ a; b $fn$", " SELECT $$;$$"}},
      {"SELECT $1; SELECT 2", {"SELECT $1", " SELECT 2"}},
      {"SELECT 1 -- x; y\n; /* a; b */ SELECT 2", {"SELECT 1 -- x; y\n", " /* a; b */ SELECT 2"}},
      {"BEGIN; SELECT 1; COMMIT", {"BEGIN", " SELECT 1", " COMMIT"}},
      // A trigger body is one statement; CASE ... END nests inside it.
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET a = CASE WHEN 1 THEN 2 END; DELETE FROM z; END; SELECT 1",
       {"CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET a = CASE WHEN 1 THEN 2 END; DELETE FROM z; END",
        " SELECT 1"}},
      {"create or replace trigger t before delete on x when (old.begin > 0) begin select 1; end; select 2",
       {"create or replace trigger t before delete on x when (old.begin > 0) begin select 1; end", " select 2"}},
      {"CREATE TRIGGER t BEFORE DELETE ON x EXECUTE FUNCTION f(); SELECT 2",
       {"CREATE TRIGGER t BEFORE DELETE ON x EXECUTE FUNCTION f()", " SELECT 2"}},
      // Open quotations and comments run to the end, except for the last
      // characters of a dollar quote too few for its delimiter and the last
      // character of a block comment.
      {"SELECT 'a; b", {"SELECT 'a; b"}},
      {"SELECT $abc$ x;y", {"SELECT $abc$ x", "y"}},
      {"SELECT $a$ xxxxx;y", {"SELECT $a$ xxxxx", "y"}},
      {"SELECT $a$ x;xxxxx", {"SELECT $a$ x;xxxxx"}},
      {"SELECT 1 /* x;", {"SELECT 1 /* x"}},
      {"SELECT 1 /* ; x", {"SELECT 1 /* ; x"}},
      // Blank ranges are left out; a range of only a comment is not.
      {"  ;\n; ", {}},
      {"-- c", {"-- c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(c.sql), c.ranges) << c.sql;
}

TEST(ScriptSplit, FinishedStatementsLeaveTheRestAndTellWhetherItIsOpen) {
  struct Case {
    const char* sql;
    Strings statements;
    const char* rest;
    bool open;
    bool rest_blank;
  };
  const Case cases[] = {
      {"-- setup\nCREATE TABLE c(id INT); -- note\nINSERT", {"-- setup\nCREATE TABLE c(id INT)"},
       " -- note\nINSERT", false, false},
      {"SELECT 1; -- note\n", {"SELECT 1"}, " -- note\n", false, true},
      {"SELECT 1; /* a\nb */ ", {"SELECT 1"}, " /* a\nb */ ", false, true},
      {"SELECT 'a;\n", {}, "SELECT 'a;\n", true, false},
      {"SELECT \"a;\n", {}, "SELECT \"a;\n", true, false},
      {"SELECT $q$ a;\n", {}, "SELECT $q$ a;\n", true, false},
      {"SELECT $body$ one;", {}, "SELECT $body$ one;", true, false},
      {"SELECT 1; /* x;\n", {"SELECT 1"}, " /* x;\n", true, false},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN DELETE FROM z;\n", {},
       "CREATE TRIGGER t AFTER INSERT ON x BEGIN DELETE FROM z;\n", false, false},
      {";;", {"", ""}, "", false, true},
  };
  for (const auto& c : cases) {
    const FinishedStatements cut = cut_finished_statements(c.sql);
    EXPECT_EQ(Strings(cut.statements.begin(), cut.statements.end()), c.statements) << c.sql;
    EXPECT_EQ(cut.rest, c.rest) << c.sql;
    EXPECT_EQ(cut.rest_open, c.open) << c.sql;
    EXPECT_EQ(is_blank_or_comments(cut.rest), c.rest_blank) << c.sql;
  }
}

TEST(ScriptSplit, WithNoDataIsRemovedFromMaterialisedViewsOnly) {
  struct Case {
    const char* sql;
    const char* text;
    std::vector<bool> flags;
  };
  const Case cases[] = {
      {"CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA", "CREATE MATERIALIZED VIEW m AS SELECT 1", {true}},
      {"create materialized view m as select 1\twith\tno\tdata ;", "create materialized view m as select 1;", {true}},
      {"CREATE OR REPLACE TEMP MATERIALIZED VIEW m AS SELECT 1 With No Data\n",
       "CREATE OR REPLACE TEMP MATERIALIZED VIEW m AS SELECT 1", {true}},
      {"/* c */ -- x\nCREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA",
       "/* c */ -- x\nCREATE MATERIALIZED VIEW m AS SELECT 1", {true}},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1 WITH DATA", "CREATE MATERIALIZED VIEW m AS SELECT 1 WITH DATA", {false}},
      {"CREATE MATERIALIZED VIEW m AS SELECT ' WITH NO DATA'", "CREATE MATERIALIZED VIEW m AS SELECT ' WITH NO DATA'", {false}},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1 xWITH NO DATA", "CREATE MATERIALIZED VIEW m AS SELECT 1 xWITH NO DATA", {false}},
      {"create mAtErIaLiZeD view m as select 1 with no data", "create mAtErIaLiZeD view m as select 1", {true}},
      {"CREATE VIEW v AS SELECT 1 WITH NO DATA", "CREATE VIEW v AS SELECT 1 WITH NO DATA", {}},
      {"CREATE OR MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA", "CREATE OR MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA", {}},
      {"/* CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA", "/* CREATE MATERIALIZED VIEW m AS SELECT 1 WITH NO DATA", {}},
      {"CREATE MATERIALIZED VIEW a AS SELECT 1; SELECT ';'; CREATE MATERIALIZED VIEW b AS SELECT 2 WITH NO DATA;",
       "CREATE MATERIALIZED VIEW a AS SELECT 1; SELECT ';'; CREATE MATERIALIZED VIEW b AS SELECT 2;", {false, true}},
  };
  for (const auto& c : cases) {
    auto stripped = strip_with_no_data(c.sql);
    EXPECT_EQ(stripped.text, c.text) << c.sql;
    EXPECT_EQ(stripped.with_no_data, c.flags) << c.sql;
  }
}

}  // namespace
}  // namespace roz::sql
