// Text that is not UTF-8 never reaches a stored row. Statement text is
// refused whole at every entry point, before anything of it runs, with the
// offset of its first bad byte; a TEXT or JSON value that is not UTF-8 (a
// caller's parameter) is refused on every write path, and so is a JSONB or
// TSVECTOR value made from one, and the tables keep what they held.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/connection/connection.h"
#include "sql/schema/row_check.h"
#include "support/connection_fixture.h"

namespace roz::sql {
namespace {

class Utf8Text : public test::ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    c_ = &*connection_;
    for (const char* sql : {"CREATE TABLE v (id INTEGER PRIMARY KEY, s TEXT, j JSON)",
                            "CREATE TABLE k (name TEXT PRIMARY KEY, n INTEGER)",
                            "CREATE TABLE x (id INTEGER PRIMARY KEY, s TEXT UNIQUE)",
                            "CREATE TABLE w (id INTEGER PRIMARY KEY, jb JSONB, tv TSVECTOR)",
                            "INSERT INTO w VALUES (1, '{\"k\": \"fine\"}', to_tsvector('fine'))",
                            "INSERT INTO v VALUES (10, 'okay', NULL)", "INSERT INTO k VALUES ('a', 1)",
                            "INSERT INTO x VALUES (1, 'one')"}) {
      exec(sql);
    }
  }

  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT * FROM v", "SELECT * FROM k", "SELECT * FROM x", "SELECT id, jb::text FROM w"}) {
      for (std::string& line : row_lines(sql)) out.push_back(std::move(line));
    }
    return out;
  }

  Connection* c_ = nullptr;
};

TEST_F(Utf8Text, StatementTextIsRefusedWholeAtEveryEntry) {
  const std::vector<std::string> before = contents();
  const std::string bad = "INSERT INTO v VALUES (1, 'bad\xff', NULL)";
  const std::string at_29 = "parse error: invalid UTF-8 in SQL text at byte 29";
  struct Case {
    const char* entry;
    std::function<std::string()> run;
    std::string error;
  };
  const auto message = [](const auto& result) { return result ? std::string("ok") : result.error().message(); };
  const std::vector<Case> cases = {
      {"execute", [&] { return message(c_->execute(bad)); }, at_29},
      {"execute_params", [&] { return message(c_->execute_params(bad, {})); }, at_29},
      {"query", [&] { return message(c_->query("SELECT 1 -- \xc0\xaf")); },
       "parse error: invalid UTF-8 in SQL text at byte 12"},
      // The first statement is sound, and does not run either.
      {"execute_script",
       [&] { return message(c_->execute_script("INSERT INTO v VALUES (1, 'ok', NULL); " + bad + ";")); },
       "parse error: invalid UTF-8 in SQL text at byte 67"},
      {"execute_recovery_statement", [&] { return message(c_->execute_recovery_statement(bad, {})); }, at_29},
      {"a cut sequence at the end", [&] { return message(c_->execute("SELECT 'ab\xe2\x82")); },
       "parse error: invalid UTF-8 in SQL text at byte 10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.error) << c.entry;
    EXPECT_EQ(contents(), before) << c.entry;
  }
}

TEST_F(Utf8Text, ValuesThatAreNotUtf8AreRefusedOnEveryWritePath) {
  const std::vector<std::string> before = contents();
  const std::vector<Value> bad_text = {Value::text("bad\xff")};
  const std::string text_at_3 = "invalid value: TEXT value is not valid UTF-8 at byte 3";
  struct Case {
    const char* sql;
    std::vector<Value> parameters;
    std::string error;
  };
  const std::string jsonb_at_3 = "invalid value: JSONB string is not valid UTF-8 at byte 3";
  // A JSONB string node of four bytes, and a tsvector of one lexeme of four
  // bytes without positions.
  const std::vector<std::uint8_t> bad_jsonb = {0x54, 'b', 'a', 'd', 0xFF};
  const std::vector<std::uint8_t> bad_tsvector = {0, 1, 0, 0, 0, 4, 0, 'b', 'a', 'd', 0xFF, 0, 0};
  const std::vector<Case> cases = {
      {"INSERT INTO v (id, s) VALUES (1, $1)", bad_text, text_at_3},
      {"INSERT INTO v (id, j) VALUES (1, $1)", {Value::json("[\"\xff\"]")},
       "invalid value: JSON value is not valid UTF-8 at byte 2"},
      {"INSERT INTO v (id, s) SELECT 1, $1", bad_text, text_at_3},
      {"INSERT INTO v (id, s) VALUES (1, $1) ON CONFLICT DO NOTHING", bad_text, text_at_3},
      {"INSERT INTO v (id, s) VALUES (10, 'x') ON CONFLICT (id) DO UPDATE SET s = $1", bad_text, text_at_3},
      {"INSERT INTO x VALUES (2, $1) ON CONFLICT (s) DO NOTHING", bad_text, text_at_3},
      {"INSERT INTO k VALUES ($1, 2)", bad_text, text_at_3},
      // The same length as the stored text (rewritten where it lies), and
      // another (the row re-encoded).
      {"UPDATE v SET s = $1 WHERE id = 10", bad_text, text_at_3},
      {"UPDATE v SET s = $1 || 'longer' WHERE id = 10", bad_text, text_at_3},
      {"UPDATE k SET name = $1", bad_text, text_at_3},
      {"UPDATE x SET s = $1", bad_text, text_at_3},
      // JSONB and TSVECTOR values made from such a text hold it inside.
      {"INSERT INTO w (id, jb) VALUES (9, to_jsonb($1::text))", bad_text, jsonb_at_3},
      {"INSERT INTO w (id, jb) VALUES (9, to_jsonb($1))", bad_text, jsonb_at_3},
      {"INSERT INTO w (id, jb) VALUES (9, jsonb_build_object('k', $1::text))", bad_text, jsonb_at_3},
      {"INSERT INTO w (id, jb) VALUES (9, jsonb_build_object($1::text, 1))", bad_text, jsonb_at_3},
      {"INSERT INTO w (id, jb) SELECT 9, jsonb_agg(s) FROM (SELECT $1::text AS s) AS d", bad_text, jsonb_at_3},
      {"UPDATE w SET jb = jsonb_build_array(1, $1::text) WHERE id = 1", bad_text, jsonb_at_3},
      // A caller's own stored forms.
      {"INSERT INTO w (id, jb) VALUES (9, $1)", {Value::jsonb(bad_jsonb)}, jsonb_at_3},
      {"INSERT INTO w (id, tv) VALUES (9, $1)", {Value::tsvector(bad_tsvector)},
       "invalid value: TSVECTOR lexeme is not valid UTF-8 at byte 3"},
  };
  for (const Case& c : cases) {
    // Twice: the second run takes the cached plan.
    for (int run = 0; run < 2; ++run) {
      auto result = c_->execute_params(c.sql, c.parameters);
      ASSERT_FALSE(result.has_value()) << c.sql;
      EXPECT_EQ(result.error().message(), c.error) << c.sql;
    }
    EXPECT_EQ(contents(), before) << c.sql;
  }
  auto report = check_integrity(*db_, true, std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->ok());
}

}  // namespace
}  // namespace roz::sql
