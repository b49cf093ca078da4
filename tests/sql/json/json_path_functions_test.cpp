// The SQL/JSON path functions and the `@?` and `@@` operators on documents,
// called as SQL through the front end and the evaluator with the path
// language installed. Answers that PostgreSQL 15 also gives are kept as it
// gave them (documents in compact form with keys in byte order); where our
// rules differ the case says why; the functions it lacks have a table of
// their own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql-json-path/sql_json_path.h"
#include "sql/eval/session_cells.h"
#include "sql_expression.h"

namespace roz::sql::json::testing {
namespace {

class JsonPathFunctions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { jsonpath::install_sql_json_path(); }
};

const std::string kEval = "ERROR invalid value: JSON path eval: ";

TEST_F(JsonPathFunctions, AnswersOfPostgres) {
  check({
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$.a'))", "boolean true"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$.b'))", "boolean false"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, 'strict $.b'))", kEval + R"(JSON object does not contain key "b")"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, 'strict $.b', '{}'::jsonb, true))", "NULL"},
      {R"(jsonb_path_exists('[{"a":1}]'::jsonb, '$.a'))", "boolean true"},
      {R"(jsonb_path_exists('[{"a":1}]'::jsonb, 'strict $.a', '{}'::jsonb, true))", "NULL"},
      {R"(jsonb_path_exists('{"a":[1,2,3]}'::jsonb, '$.a[*] ? (@ > $x)', '{"x":2}'::jsonb))", "boolean true"},
      {R"(jsonb_path_exists('{"a":[1,2,3]}'::jsonb, '$.a[*] ? (@ > $x)', '{"x":3}'::jsonb))", "boolean false"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$x'))", kEval + R"(could not find jsonpath variable "x")"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$x', '{}'::jsonb, true))", kEval + R"(could not find jsonpath variable "x")"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$.a > 5'))", "boolean true"},
      {R"(jsonb_path_exists('{"a":[1,"x"]}'::jsonb, '$.a[*] + 1'))", "boolean true",
       "a lax existence test stops at the first item"},
      {R"(jsonb_path_exists('{"a":[1,"x"]}'::jsonb, 'strict $.a[*] ? (@ + 1 > 0)'))", "boolean true"},
      {R"(jsonb_path_match('{"a":1}'::jsonb, '$.a > 0'))", "boolean true"},
      {R"(jsonb_path_match('{"a":1}'::jsonb, '$.b > 0'))", "boolean false"},
      {R"(jsonb_path_match('{"a":[1,2]}'::jsonb, 'exists($.a[*] ? (@ == 2))'))", "boolean true"},
      {R"(jsonb_path_match('{"a":true}'::jsonb, '$.a'))", "boolean true"},
      {R"(jsonb_path_match('[1,2]'::jsonb, '$[*]'))", "ERROR invalid value: jsonb_path_match: expected exactly one boolean result",
       "the message names the function"},
      {R"(jsonb_path_match('[1,2]'::jsonb, '$[*]', '{}'::jsonb, true))", "NULL"},
      {R"(jsonb_path_match('1'::jsonb, '$'))", "ERROR invalid value: jsonb_path_match: result is not a boolean",
       "the message names the function"},
      {R"(jsonb_path_match('1'::jsonb, '$', '{}'::jsonb, true))", "NULL"},
      {R"(jsonb_path_match('[]'::jsonb, '$[*]', '{}'::jsonb, true))", "NULL"},
      {R"(jsonb_path_match('{"a":"x"}'::jsonb, '$.a > 0'))", "NULL"},
      {R"(jsonb_path_match('[null]'::jsonb, '$[*]'))", "NULL"},
      {R"(jsonb_path_match('{"a":"x"}'::jsonb, '$.a > 0', '{}'::jsonb, true))", "NULL"},
      {R"(jsonb_path_match('{"a":2}'::jsonb, '$.a == $v', '{"v":2}'::jsonb))", "boolean true"},
      {R"(jsonb_path_query_array('{"a":[1,2]}'::jsonb, '$.a[*]'))", "jsonb [1, 2]"},
      {R"(jsonb_path_query_array('{"a":[1,2]}'::jsonb, '$.b'))", "jsonb []"},
      {R"(jsonb_path_query_array('{"a":[1,2,3]}'::jsonb, '$.a[*] ? (@ >= $min)', '{"min":2}'::jsonb))", "jsonb [2, 3]"},
      {R"(jsonb_path_query_array('[1,"a"]'::jsonb, '$[*] + 1'))",
       kEval + "left operand of jsonpath operator + is not a single numeric value"},
      {R"(jsonb_path_query_array('[1,"a"]'::jsonb, '$[*] + 1', '{}'::jsonb, true))", "jsonb []"},
      {R"(jsonb_path_query_array('{"a":1}'::jsonb, '$.a > 0'))", "jsonb [true]"},
      {R"(jsonb_path_query_array('{"b":{"c":[{"d":1},{"d":2}]}}'::jsonb, '$.**.d'))", "jsonb [1, 2, 1, 2]"},
      {R"(jsonb_path_query_first('[1,2]'::jsonb, '$[*]'))", "jsonb 1"},
      {R"(jsonb_path_query_first('[1,2]'::jsonb, '$[5]'))", "NULL"},
      {R"(jsonb_path_query_first('[1,2]'::jsonb, 'strict $[5]'))", kEval + "jsonpath array subscript is out of bounds"},
      {R"(jsonb_path_query_first('[1,2]'::jsonb, 'strict $[5]', '{}'::jsonb, true))", "NULL"},
      {R"(jsonb_path_query_first('{"a":{"b":"x"}}'::jsonb, '$.a'))", R"(jsonb {"b": "x"})"},
      {R"(jsonb_path_query_first('[1,"x"]'::jsonb, '$[*] * 2'))", "jsonb 2",
       "a lax first-item query stops at the first item"},
      {R"(jsonb_path_query_first('{"a":"2024-01-31"}'::jsonb, '$.a.datetime()'))", R"(jsonb "2024-01-31")"},
      {R"(jsonb_path_query_first('"abc"'::jsonb, '$ like_regex "^a"'))", "jsonb true"},
      {R"(jsonb_path_query_first('[1,2,3]'::jsonb, '$.size()'))", "jsonb 3"},
      {R"(jsonb_path_query_first('2.5'::jsonb, '$.floor() + $.ceiling()'))", "jsonb 5"},
      {R"(jsonb_path_query_first('{"a":1}'::jsonb, '$.a / 0'))", kEval + "division by zero"},
      {R"(jsonb_path_query_first('{"a":1}'::jsonb, '$.a / 0', '{}'::jsonb, true))", "NULL"},
      // Conversions that need the session zone: refused outside the _tz
      // forms even when silent, evaluated in UTC by them.
      {R"(jsonb_path_exists('["2015-08-01 12:00:00-05"]'::jsonb, '$[*] ? (@.datetime() < "2015-08-02".datetime())'))",
       kEval + "cannot convert value from date to timestamptz without time zone usage"},
      {R"(jsonb_path_exists('["2015-08-01 12:00:00-05"]'::jsonb, '$[*] ? (@.datetime() < "2015-08-02".datetime())', '{}'::jsonb, true))",
       kEval + "cannot convert value from date to timestamptz without time zone usage"},
      {R"(jsonb_path_exists_tz('["2015-08-01 12:00:00-05"]'::jsonb, '$[*] ? (@.datetime() < "2015-08-02".datetime())'))",
       "boolean true"},
      {R"(jsonb_path_match_tz('{"a":"2024-01-01 09:30:00","b":"2024-01-01 10:00:00+01"}'::jsonb, '$.a.datetime() < $.b.datetime()'))",
       "boolean false"},
      {R"(jsonb_path_match('{"a":"2024-01-01 09:30:00","b":"2024-01-01 10:00:00+01"}'::jsonb, '$.a.datetime() < $.b.datetime()'))",
       kEval + "cannot convert value from timestamp to timestamptz without time zone usage"},
      {R"(jsonb_path_query_array_tz('["2024-01-01 09:30:00", "2024-01-01 08:00:00+00"]'::jsonb, '$[*] ? (@.datetime() > "2024-01-01 09:00:00+00".datetime())'))",
       R"(jsonb ["2024-01-01 09:30:00"])"},
      {R"(jsonb_path_query_first_tz('{"a":"2024-01-01 09:30:00","b":"2024-01-01 10:00:00+01"}'::jsonb, '$.a.datetime() < $.b.datetime()'))",
       "jsonb false"},
      {R"(jsonb_path_query_first('{"a":"2024-01-01 09:30:00","b":"2024-01-01 10:00:00+01"}'::jsonb, '$.a.datetime() < $.b.datetime()'))",
       kEval + "cannot convert value from timestamp to timestamptz without time zone usage"},
      {R"('{"a":[1,2,3]}'::jsonb @? '$.a[*] ? (@ > 2)')", "boolean true"},
      {R"('{"a":1}'::jsonb @? '$.b')", "boolean false"},
      {R"('{"a":1}'::jsonb @? '$.a > 5')", "boolean true"},
      {R"('{"a":1}'::jsonb @? 'strict $.b')", "NULL"},
      {R"('{"a":true}'::jsonb @@ '$.a')", "boolean true"},
      {R"('{"a":1}'::jsonb @@ '$.a')", "NULL"},
      {R"('{"a":1}'::jsonb @@ '$.a > 5')", "boolean false"},
      {R"('{"a":10}'::jsonb @@ '$.a > 5')", "boolean true"},
      {R"('{"a":10}'::jsonb @@ '$.b')", "NULL"},
      {R"('[1,true]'::jsonb @@ '$[*]')", "NULL"},
      {R"('["true"]'::jsonb @@ '$[*]')", "NULL"},
      {R"('{"a":1}'::jsonb @@ 'strict $.b')", "NULL"},
  });
}

// Functions PostgreSQL 15 lacks, and the argument rules of our own.
TEST_F(JsonPathFunctions, QueryFunctionsAndArguments) {
  check({
      {R"(JSON_EXISTS('{"a":1}'::jsonb, '$.a'))", "boolean true"},
      {R"(json_exists('{"a":1}'::json, '$.b'))", "boolean false"},
      {R"(json_exists('{"a":1}'::jsonb, 'strict $.b'))", kEval + R"(JSON object does not contain key "b")"},
      {R"(json_exists('{"a":1}'::jsonb, '$.a > 5'))", "boolean true"},
      {R"(JSON_QUERY('{"a":[1,2]}'::jsonb, '$.a[*]'))", "jsonb [1,2]"},
      {R"(json_query('{"a":[1,2]}'::jsonb, '$.a[0]'))", "jsonb 1"},
      {R"(json_query('{"a":[[1,2]]}'::json, '$.a[0]'))", "jsonb [1,2]"},
      {R"(json_query('{"a":[1,2]}'::jsonb, '$.b'))", "NULL"},
      {R"(JSON_VALUE('{"a":"x"}'::jsonb, '$.a'))", "text x"},
      {R"(json_value('{"a":[1]}'::jsonb, '$.a'))", "text [1]"},
      {R"(json_value('{"a":{"c":true,"b":1.50}}'::json, '$.a'))", R"(text {"b":1.50,"c":true})"},
      {R"(json_value('{"a":null}'::jsonb, '$.a'))", "NULL"},
      {R"(json_value('{"a":[1,2]}'::jsonb, '$.a[*]'))", "text 1"},
      {R"(json_value('[1,"x"]'::jsonb, 'strict $[*] + 1'))", kEval + "left operand of jsonpath operator + is not a single numeric value"},
      // The first item only: lax evaluation stops before the failing second.
      {R"(json_value('[1,"x"]'::jsonb, 'lax $[*].abs()'))", "text 1"},
      {R"(json_value('[1,"x"]'::jsonb, 'strict $[*].abs()'))", kEval + "jsonpath item method .abs() can only be applied to a numeric value"},
      {R"(json_exists(NULL, '$'))", "NULL"},
      {R"(json_value('1'::jsonb, NULL))", "NULL"},
      {R"(json_query('1'::jsonb))", "ERROR invalid value: JSON_QUERY requires 2 argument(s), got 1"},
      {R"(json_exists('1'::jsonb, '$', NULL))", "ERROR invalid value: JSON_EXISTS requires 2 argument(s), got 3"},
      // Vars and silent: NULL means none and false.
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$.a', NULL))", "boolean true", "NULL vars mean none"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, 'strict $.b', NULL, TRUE))", "NULL"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, 'strict $.b', NULL, NULL))", kEval + R"(JSON object does not contain key "b")"},
      {R"(jsonb_path_query_array('{"a":1}'::jsonb, '$.a + $n', '{"n":2}'::json))", "jsonb [3]"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$.a', '[1]'::jsonb))",
       "ERROR invalid value: jsonpath vars argument must be a JSONB object"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$.a', '{}'))", "ERROR type mismatch: expected JSON or JSONB, got TEXT"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, '$.a', NULL, 'true'))", "ERROR type mismatch: expected BOOLEAN, got TEXT"},
      {R"(jsonb_path_exists('{"a":1}'::jsonb, 5))", "ERROR type mismatch: expected TEXT path, got INTEGER"},
      // A JSON path argument is its raw text: here a string literal.
      {R"(jsonb_path_query_first('{"a":1}'::jsonb, '"$.a"'::json))", R"(jsonb "$.a")"},
      {R"(jsonb_path_exists('1', '$'))", "ERROR type mismatch: expected JSON or JSONB, got TEXT"},
      {R"(jsonb_path_exists(NULL, 5))", "NULL"},
      {R"(jsonb_path_match('{}'::jsonb, NULL, 5))", "NULL"},
      {R"(jsonb_path_query_first('[1]'::jsonb, '$', '[]'::jsonb))",
       "ERROR invalid value: jsonpath vars argument must be a JSONB object"},
      // Counts: at least two before the body, at most four in it.
      {R"(JSONB_PATH_EXISTS('{}'::jsonb))", "ERROR invalid value: JSONB_PATH_EXISTS requires at least 2 argument(s), got 1"},
      {R"(jsonb_path_exists('{}'::jsonb, '$', NULL, NULL, NULL))", "ERROR invalid value: jsonb_path_exists: expected 2..=4 arguments"},
      {R"(jsonb_path_exists(NULL, '$', NULL, NULL, NULL))", "NULL"},
      {R"(jsonb_path_match_tz('[1,2]'::jsonb, '$[*]'))", "ERROR invalid value: jsonb_path_match_tz: expected exactly one boolean result"},
      {R"(jsonb_path_match_tz('[1]'::jsonb, '$[*]'))", "ERROR invalid value: jsonb_path_match_tz: result is not a boolean"},
      // Not a scalar: a set of rows.
      {R"(jsonb_path_query_tz('[1,2]'::jsonb, '$[*]'))", "ERROR unsupported: scalar function: JSONB_PATH_QUERY_TZ"},
      // The zoned operators are the zoned functions with two arguments.
      {R"('["2015-08-01 12:00:00-05"]'::jsonb @?_tz '$[*] ? (@.datetime() < "2015-08-02".datetime())')", "boolean true"},
      {R"('{"a":1}'::jsonb @?_tz 'strict $.b')", kEval + R"(JSON object does not contain key "b")"},
      {R"('{"a":1}'::jsonb @@_tz '$.a > 0')", "boolean true"},
      {R"('[1,2]'::jsonb @@_tz '$[*]')", "ERROR invalid value: jsonb_path_match_tz: expected exactly one boolean result"},
      {R"('{"a":1}'::jsonb @? 1)", "ERROR type mismatch: expected TEXT path, got INTEGER"},
      {R"(1 @? '$')", "ERROR type mismatch: expected JSON or JSONB, got INTEGER"},
      {R"('{"a":1}'::jsonb @? NULL)", "NULL"},
  });
}

// More than four arguments: the body refuses them in its own words.
TEST_F(JsonPathFunctions, TooManyArgumentsNameTheBody) {
  for (const char* name : {"jsonb_path_exists", "jsonb_path_exists_tz", "jsonb_path_match", "jsonb_path_match_tz",
                           "jsonb_path_query_array", "jsonb_path_query_array_tz", "jsonb_path_query_first",
                           "jsonb_path_query_first_tz"}) {
    EXPECT_EQ(spell(eval_sql(std::string(name) + "('1'::jsonb, '$', NULL, NULL, NULL)")),
              "ERROR invalid value: " + std::string(name) + ": expected 2..=4 arguments");
  }
}

// A path that does not parse fails in every function and operator, silent
// or not.
TEST_F(JsonPathFunctions, UnparsablePathsAreNeverSilent) {
  const std::string refusal = "ERROR invalid value: invalid JSON path: ";
  for (const char* sql : {
           "jsonb_path_exists('{}'::jsonb, '$.', NULL, TRUE)",
           "jsonb_path_exists_tz('{}'::jsonb, '$.', NULL, TRUE)",
           "jsonb_path_match('{}'::jsonb, '$.', NULL, TRUE)",
           "jsonb_path_query_array('{}'::jsonb, '$.', NULL, TRUE)",
           "jsonb_path_query_first_tz('{}'::jsonb, '$.', NULL, TRUE)",
           "json_exists('{}'::jsonb, '$.')",
           "json_query('{}'::jsonb, '$.')",
           "json_value('{}'::jsonb, '$.')",
           "'{}'::jsonb @? '$.'",
           "'{}'::jsonb @@ '$.'",
       }) {
    const std::string got = spell(eval_sql(sql));
    EXPECT_TRUE(got.starts_with(refusal)) << sql << ": " << got;
  }
}

// The compiled path takes the statement's session zone and its local date
// (which fixes the offset a time of day gets); without a statement, UTC.
TEST_F(JsonPathFunctions, SessionZoneAndDateOfTheStatement) {
  const std::string compare =
      R"(jsonb_path_match_tz('{"a":"2024-01-01 09:30:00","b":"2024-01-01 10:00:00+01"}'::jsonb,
                             '$.a.datetime() < $.b.datetime()'))";
  const std::string time_tz = R"(jsonb_path_query_first_tz('"12:00:00"'::jsonb, '$.time_tz()'))";
  EXPECT_EQ(spell(eval_sql(compare)), "boolean false");
  EXPECT_EQ(spell(eval_sql(time_tz)), R"(jsonb "12:00:00+00:00")");
  struct Statement {
    const char* zone;
    std::int64_t clock;  // microseconds
    std::string compare;
    std::string time_tz;
  };
  for (const Statement& s : std::vector<Statement>{
           {"Asia/Tokyo", 1'705'320'000'000'000, "boolean true", R"(jsonb "12:00:00+09:00")"},
           {"America/New_York", 1'705'320'000'000'000, "boolean false", R"(jsonb "12:00:00-05:00")"},
           {"America/New_York", 1'721'044'800'000'000, "boolean false", R"(jsonb "12:00:00-04:00")"},
       }) {
    StatementScope statement;
    ASSERT_TRUE(statement.install(*resolve_time_zone(s.zone), s.clock, {}));
    EXPECT_EQ(spell(eval_sql(compare)), s.compare) << s.zone;
    EXPECT_EQ(spell(eval_sql(time_tz)), s.time_tz) << s.zone << " " << s.clock;
  }
}

TEST_F(JsonPathFunctions, CancelledCalls) {
  CancelFlag set{true};
  for (const char* sql : {
           "jsonb_path_exists('[1]'::jsonb, '$[*]')",
           "jsonb_path_query_first('[1]'::jsonb, '$[*]', NULL, TRUE)",
           "json_value('[1]'::jsonb, '$[0]')",
           "'[1]'::jsonb @? '$[*]'",
           "'[true]'::jsonb @@ '$[*]'",
           "'[true]'::jsonb @@_tz '$[0]'",
       }) {
    EXPECT_EQ(spell(eval_sql(sql, &set)), "ERROR the operation was cancelled") << sql;
  }
}

}  // namespace
}  // namespace roz::sql::json::testing
