#include "sql-json-path/eval/path_eval.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path_test_util.h"

namespace roz::jsonpath {
namespace {

using testing::run;
using testing::RunOptions;

struct Case {
  std::string path;
  std::string doc;
  std::string out;
  RunOptions options = {};
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(run(c.path, c.doc, c.options), c.out) << c.path << " on " << c.doc;
}

// Accessors in both modes: lax wraps and unwraps and answers with nothing
// where strict fails.
TEST(PathEval, LaxAndStrictAccessors) {
  check({
      {"$", R"({"a":1})", R"([{"a":1}])"},
      {"$.a", R"({"a":1})", "[1]"},
      {"strict $.a", R"({"a":1})", "[1]"},
      {"$.a", "5", "[]"},
      {"strict $.a", "5", "error 3: jsonpath member accessor can only be applied to an object"},
      {"strict $.b", R"({"a":1})", "error 0: JSON object does not contain key \"b\""},
      {"strict $.\"q\\\"x\"", R"({"a":1})", "error 0: JSON object does not contain key \"q\"x\""},
      {"$.a", R"([{"a": 1}, {"a": 2}])", "[1, 2]"},
      {"$.a", R"([{"a": 1}, {"b": 2}, 7, {"a": 3}])", "[1, 3]"},
      {"strict $.a", R"([{"a": 1}, {"b": 2}])", "error 3: jsonpath member accessor can only be applied to an object"},
      {"$.*", R"({"b": 2, "a": 1})", "[1, 2]"},
      {"$.*", R"([{"b": 2}, 5, {"a": 1}])", "[2, 1]"},
      {"strict $.*", "[1]", "error 4: jsonpath wildcard member accessor can only be applied to an object"},
      {"$[*]", "5", "[5]"},
      {"strict $[*]", "5", "error 2: jsonpath wildcard array accessor can only be applied to an array"},
      {"$[0]", "5", "[5]"},
      {"$[1]", "5", "[]"},
      {"strict $[0]", "5", "error 1: jsonpath array accessor can only be applied to an array"},
      {"$[last]", "[1, 2, 3]", "[3]"},
      {"$[last]", "[]", "[]"},
      {"strict $[last]", "[]", "error 5: jsonpath array subscript is out of bounds"},
      {"$[last - 1, 0]", "[1, 2, 3]", "[2, 1]"},
      {"$[1.9]", "[1, 2, 3]", "[2]"},
      {"$[-0.5]", "[1, 2, 3]", "[1]"},
      {"$[2147483648]", "[1, 2, 3]", "error 6: jsonpath array subscript is out of integer range"},
      {"$[\"1\"]", "[1, 2, 3]", "error 7: jsonpath array subscript is not a single numeric value"},
      {"$[$[*]]", "[1, 2, 3]", "error 7: jsonpath array subscript is not a single numeric value"},
      {"$[@[0]]", "[1, 2, 3]", "[2]"},
      {"$[2 to 1]", "[1, 2, 3]", "[]"},
      {"strict $[2 to 1]", "[1, 2, 3]", "error 5: jsonpath array subscript is out of bounds"},
      {"$[-5 to 1]", "[1, 2, 3]", "[1, 2]"},
      {"$[1 to 9]", "[1, 2, 3]", "[2, 3]"},
      {"strict $[1 to 9]", "[1, 2, 3]", "error 5: jsonpath array subscript is out of bounds"},
      {"$[1 to last]", "[1, 2, 3]", "[2, 3]"},
      {"$.**", R"({"a": {"b": 1}, "c": [2]})", R"([{"a":{"b":1},"c":[2]}, {"b":1}, 1, [2], 2])"},
      {"$.**{2}", R"({"a": {"b": 1}, "c": [2]})", "[1, 2]"},
      {"$.**{last}", R"({"a": {"b": 1}, "c": [2]})", "[1, 2]"},
      {"$.**{5 to 1}", R"({"a": {"b": 1}, "c": [2]})", "[]"},
      {"$.**{1 to last}", R"({"a": {"b": 1}, "c": [2]})", R"([{"b":1}, 1, [2], 2])"},
      {"$.**{9}", R"({"a": {"b": 1}})", "[]"},
      {"$.**", "[1, {\"a\": 2}]", R"([[1,{"a":2}], 1, {"a":2}, 2])"},
      {"strict $.**.c", R"({"a": {"c": 1}, "b": [2]})", "[1]"},
      {"strict $.**[1]", "[[1, 2]]", "[2]"},
      {"$x", "null", "error 8: could not find jsonpath variable \"x\""},
      {"$x + $y", "null", "[3]", {.vars = R"({"x": 1, "y": 2})"}},
      {"$ ? (@ > $min)", "[1, 5, 9]", "[5, 9]", {.vars = R"({"min": 4})"}},
  });
}

TEST(PathEval, Arithmetic) {
  check({
      {"$.a + 1", R"({"a": [5]})", "[6]"},
      {"strict $.a + 1", R"({"a": [5]})", "error 11: left operand of jsonpath operator + is not a single numeric value"},
      {"$ % 2", R"("x")", "error 11: left operand of jsonpath operator % is not a single numeric value"},
      {"2 * $", "[1, 2]", "error 12: right operand of jsonpath operator * is not a single numeric value"},
      {"$[*] - 1", "[]", "error 11: left operand of jsonpath operator - is not a single numeric value"},
      {"1 / 0", "null", "error 16: division by zero"},
      {"1 / $", "1e-20000", "error 17: value overflows numeric format"},
      {"1 / 3", "null", "[0.33333333333333333333]"},
      {"10 / 4", "null", "[2.5000000000000000]"},
      {"0x1F + 0b1_0 - 0o7", "null", "[26]"},
      {"1.50 + $", "1", "[2.50]"},
      {"-$", "0", "[0]"},
      {"-$", "[1, -2.50]", "[-1, 2.50]"},
      {"strict -$", "[1]", "error 10: operand of unary jsonpath operator - is not a numeric value"},
      {"+$", "1.50", "[1.50]"},
      {"-$", R"("1")", "error 10: operand of unary jsonpath operator - is not a numeric value"},
      {"$.a[*] + 1", R"({"a": [1, 2]})", "[2]", {.first_only = true}},
      {"$.a[*] + 1", R"({"a": [1, 2]})", "error 11: left operand of jsonpath operator + is not a single numeric value"},
      {"$[*] ? (@ > 1)", "[1, 2, 3]", "[2]", {.first_only = true}},
      {"strict $[*] ? (@ > 1)", "[1, 2, 3]", "[2, 3]", {.first_only = true}},
  });
}

// Predicates: three-valued logic, comparisons by kind, and which errors
// turn into unknown.
TEST(PathEval, Predicates) {
  check({
      {"1 == \"1\"", "null", "[null]"},
      {"null == null", "null", "[true]"},
      {"null != 1", "null", "[true]"},
      {"null < 1", "null", "[false]"},
      {"$.a == 1", R"({"a": [1, 2]})", "[true]"},
      {"strict $.a == 1", R"({"a": [1, 2]})", "[null]"},
      {"$.a == 1", R"({"a": [[1], 2]})", "[null]"},
      {"1 == $.a", R"({"a": [1]})", "[true]"},
      {"$.a == 1", R"({"a": []})", "[false]"},
      {"$.a[*] == 1", R"({"a": [1, 2]})", "[true]"},
      {"$.a[*] == 1", R"({"a": [1, "x"]})", "[true]"},
      {"strict $.a[*] == 1", R"({"a": [1, "x"]})", "[null]"},
      {"$.a[*] > $.b[*]", R"({"a": [1, 5], "b": [2, 3]})", "[true]"},
      {"$.a == $.b", "{}", "[false]"},
      {"strict $.a == $.b", "{}", "[null]"},
      {"\"abc\" < \"abd\"", "null", "[true]"},
      {"\"ab\" < \"abc\"", "null", "[true]"},
      {"\"B\" < \"a\"", "null", "[true]"},
      {"\"é\" > \"z\"", "null", "[true]"},
      {"false < true", "null", "[true]"},
      {"true == 1", "null", "[null]"},
      {"1.0 == 1", "null", "[true]"},
      {"1e2 == 100", "null", "[true]"},
      {"$ == 1", "1e-20000", "error 17: value overflows numeric format"},
      {"exists($.a)", "{}", "[false]"},
      {"exists($.a)", R"({"a": null})", "[true]"},
      {"exists(strict $.a)", "{}", "parse: at position 0, syntax error at or near \"exists\" of jsonpath input"},
      {"$ ? (@ starts with \"ab\")", R"(["abc", "xab", 1])", R"(["abc"])"},
      {"$.s starts with $p", R"({"s": "abc"})", "[null]", {.vars = R"({"p": 1})"}},
      {"$.s starts with $p", R"({"s": "abc"})", "[true]", {.vars = R"({"p": "ab"})"}},
      {"$.s starts with $p", R"({"s": "abc"})", "error 8: could not find jsonpath variable \"p\""},
      {"$ ? (@ like_regex \"b\")", R"(["abc", "xyz"])", R"(["abc"])"},
      {"!($.a == 1)", R"({"a": "x"})", "[null]"},
      {"($.a == 1) is unknown", R"({"a": "x"})", "[true]"},
      {"($.a == 1) is unknown", R"({"a": 1})", "[false]"},
      {"$.a == 1 || $x == 2", R"({"a": 1})", "error 8: could not find jsonpath variable \"x\""},
      {"$ ? ($x == 1)", "[1]", "error 8: could not find jsonpath variable \"x\""},
      {"strict $.b == 1", R"({"a": 1})", "[null]"},
      {"$ ? (@.a > 1)", R"([{"a": 2}, {"a": "x"}, {"b": 1}, {"a": 3}])", R"([{"a":2}, {"a":3}])"},
      {"($ > 1).type()", "2", R"(["boolean"])"},
  });
  // The truth tables of &&, || and ! over true, false and unknown.
  const std::vector<std::string> operand = {"(1 == 1)", "(1 == 2)", "(1 == \"x\")"};
  const char* truth[] = {"true", "false", "null"};
  const int and_table[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};
  const int or_table[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(run(operand[i] + " && " + operand[j], "null"), std::string("[") + truth[and_table[i][j]] + "]");
      EXPECT_EQ(run(operand[i] + " || " + operand[j], "null"), std::string("[") + truth[or_table[i][j]] + "]");
    }
    const int negated[] = {1, 0, 2};
    EXPECT_EQ(run("!" + operand[i], "null"), std::string("[") + truth[negated[i]] + "]");
  }
}

TEST(PathEval, ItemMethods) {
  check({
      {"$.abs()", "[-1, -2.5]", "[1, 2.5]"},
      {"$.abs()", "[-1, [-2]]", "error 13: jsonpath item method .abs() can only be applied to a numeric value"},
      {"strict $.abs()", "[-1]", "error 13: jsonpath item method .abs() can only be applied to a numeric value"},
      {"$.size()", "[[1, 2], [3]]", "[2]"},
      {"$[*].size()", "[[1, 2], {}, \"s\"]", "[2, 1, 1]"},
      {"strict $.size()", "{}", "error 14: jsonpath item method .size() can only be applied to an array"},
      {"$.size()", "[]", "[0]"},
      {"$.type()", R"([1, {}, null, "s", true, 2])", R"(["array"])"},
      {"$[*].type()", R"([1, {}, null, "s", true, []])",
       R"(["number", "object", "null", "string", "boolean", "array"])"},
      {"$.double()", "1.50", "[1.50]"},
      {"$.double()", R"(" 1.50 ")", "[1.5]"},
      {"$.double()", R"(["0.1", "100", "1e300", "-0"])",
       "[0.1, 100, 1" + std::string(300, '0') + ", 0]"},
      {"$.double()", R"("-Infinity")", "error 37: NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"$.double()", "\"NaN(x_1)\"", "error 37: NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"$.double()", "\"nan()\"", "error 37: NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"$.double()", R"("1e400")",
       "error 32: argument \"1e400\" of jsonpath item method .double() is invalid for type double precision"},
      {"$.double()", "1e400",
       "error 32: argument \"1" + std::string(400, '0') + "\" of jsonpath item method .double() is invalid for type double precision"},
      {"$.double()", "true", "error 31: jsonpath item method .double() can only be applied to a string or numeric value"},
      {"$.ceiling()", "-0.5", "[0]"},
      {"$.floor()", "-0.5", "[-1]"},
      {"$.ceiling()", "1e2", "[100]"},
      {"$.floor()", R"("1")", "error 13: jsonpath item method .floor() can only be applied to a numeric value"},
      {"$.abs()", "-0.0", "[0.0]"},
      {"$.abs()", "-1.50", "[1.50]"},
      {"$.string()", "1e2", R"(["100"])"},
      {"$.string()", "true", R"(["true"])"},
      {"$.string()", R"("s")", R"(["s"])"},
      {"$.string()", "null",
       "error 34: jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value"},
      {"$.integer()", "[2.5, -2.5, \" 0x1F \", \"-2147483648\"]", "[3, -3, 31, -2147483648]"},
      {"$.integer()", "2147483647.5",
       "error 32: argument \"2147483647.5\" of jsonpath item method .integer() is invalid for type integer"},
      {"$.integer()", R"("2.5")", "error 32: argument \"2.5\" of jsonpath item method .integer() is invalid for type integer"},
      {"$.integer()", R"("2147483648")",
       "error 32: argument \"2147483648\" of jsonpath item method .integer() is invalid for type integer"},
      {"$.bigint()", R"("-9223372036854775808")", "[-9223372036854775808]"},
      {"$.bigint()", R"("9223372036854775808")",
       "error 32: argument \"9223372036854775808\" of jsonpath item method .bigint() is invalid for type bigint"},
      {"$.boolean()", R"(["TRUE", "Ye", "On", "1", "F", "no", "OFF", "0", true, 0, 1, -7])",
       "[true, true, true, true, false, false, false, false, true, false, true, true]"},
      {"$.boolean()", R"("o")", "error 32: argument \"o\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", R"(" true")",
       "error 32: argument \" true\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", R"("")", "error 32: argument \"\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", "1.0", "error 32: argument \"1.0\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", "null",
       "error 33: jsonpath item method .boolean() can only be applied to a boolean, string, or numeric value"},
      {"$.number()", R"("NaN")", "error 37: NaN or Infinity is not allowed for jsonpath item method .number()"},
      {"$.number()", R"("-nan")", "error 32: argument \"-nan\" of jsonpath item method .number() is invalid for type numeric"},
      {"$.number()", R"([" 1.50 ", "1e2", "0x10"])", "[1.50, 100, 16]"},
      {"$.decimal(4, 2)", "12.345", "[12.35]"},
      {"$.decimal(4, 2)", "123.4",
       "error 32: argument \"123.4\" of jsonpath item method .decimal() is invalid for type numeric"},
      {"$.decimal(3, -1)", "14", "[10]"},
      {"$.decimal(3, -1)", "12345",
       "error 32: argument \"12345\" of jsonpath item method .decimal() is invalid for type numeric"},
      {"$.decimal(3)", "1.6", "[2]"},
      {"$.decimal()", R"("1.50")", "[1.50]"},
      {"$.decimal(0)", "1", "error 38: NUMERIC precision 0 must be between 1 and 1000"},
      {"$.decimal(5, 2000)", "1", "error 39: NUMERIC scale 2000 must be between -1000 and 1000"},
      {"$.decimal(5, -1001)", "1", "error 39: NUMERIC scale -1001 must be between -1000 and 1000"},
      {"$.decimal(5000000000)", "1",
       "error 40: precision of jsonpath item method .decimal() is out of range for type integer"},
      {"$.decimal(5, 5000000000)", "1",
       "error 41: scale of jsonpath item method .decimal() is out of range for type integer"},
      {"$.decimal(0)", R"("abc")", "error 32: argument \"abc\" of jsonpath item method .decimal() is invalid for type numeric"},
      {"$.keyvalue()", R"({"b": 1, "a": [2]})", R"([{"id":1,"key":"a","value":[2]}, {"id":1,"key":"b","value":1}])"},
      {"$.keyvalue()", "{}", "[]"},
      {"$[*].keyvalue().id", R"([{"a": 1}, {"b": 2}])", "[1, 2]"},
      {"$.keyvalue().id + $.keyvalue().id", R"({"a": 1})", "[2]"},
      {"$.keyvalue().keyvalue().id", R"({"a": 1})", "[2, 2, 2]"},
      {"$.keyvalue()", "5", "error 15: jsonpath item method .keyvalue() can only be applied to an object"},
      {"$.datetime().keyvalue()", R"("2024-01-31")",
       "error 15: jsonpath item method .keyvalue() can only be applied to an object"},
  });
}

TEST(PathEval, SilentModeKeepsVariableAndZoneErrors) {
  auto error_of = [](std::string_view path, std::string_view doc) {
    auto p = parse(path);
    auto d = sql::json::parse_json_text(doc);
    return evaluate_path(*p, *d).error();
  };
  EXPECT_FALSE(error_of("strict $[5]", "[]").survives_silent_mode());
  EXPECT_FALSE(error_of("1 / 0", "null").survives_silent_mode());
  EXPECT_TRUE(error_of("$x", "null").survives_silent_mode());
  EXPECT_TRUE(error_of("$.a.datetime() < $.b.datetime()", R"({"a": "2024-01-01", "b": "2024-01-01 00:00:00+00"})")
                  .survives_silent_mode());
  EXPECT_EQ(Error::make(ErrorCode::VarsNotObject).message(), "\"vars\" argument is not an object");
  EXPECT_EQ(Error::make(ErrorCode::TimeZoneUsageRequired, "date", "timestamptz").message(),
            "cannot convert value from date to timestamptz without time zone usage");
}

// Results may point into the target and into values the evaluation made;
// both stay valid after the evaluation ends.
TEST(PathEval, ResultsOutliveIntermediates) {
  auto p = parse("$.keyvalue()[*].value.*");
  auto doc = sql::json::parse_json_text(R"({"a": {"x": [1, 2], "y": "s"}})");
  auto r = evaluate_path(*p, *doc);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(sql::json::to_json_text((*r)[0].json()), "[1,2]");
  EXPECT_EQ((*r)[1].json().as_string(), "s");
}

// Every walk over items polls the evaluation's flag: each step below, run
// on a document of a few thousand items under a tripped flag, stops with
// error 43 instead of finishing; under a clear flag it finishes.
TEST(PathEval, ATrippedFlagStopsEveryWalk) {
  std::string members;
  std::string elements;
  for (int i = 0; i < 1000; ++i) {
    members += (i ? ", " : "") + std::string("\"k") + std::to_string(i) + "\": {\"a\": [1, 2]}";
    elements += (i ? ", " : "") + std::to_string(i);
  }
  const std::string object = "{" + members + "}";
  const std::string array = "[" + elements + "]";
  struct Step {
    std::string path;
    const std::string& doc;
  };
  const std::vector<Step> steps = {
      {"$.**", object},       {"$.*", object},         {"$.keyvalue()", object}, {"$[*]", array},
      {"$[0 to 999]", array}, {"$ ? (@ > 500)", array}, {"$.abs()", array},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    auto path = parse(step.path);
    ASSERT_TRUE(path);
    const auto& op = std::get<AccessorExpr>(path->root.expr().node).op;
    auto doc = sql::json::parse_json_text(step.doc);
    ASSERT_TRUE(doc);
    for (const bool tripped : {false, true}) {
      sql::json::CancelFlag flag{tripped};
      sql::json::CancelPoll poll(&flag);
      const JsonItem root = JsonItem::borrowed(*doc);
      const JsonValue no_vars = JsonValue::null();
      const sql::TimeZone zone = sql::TimeZone::utc();
      ObjectIdentityTable ids;
      PathEvalContext ctx;
      ctx.current = &root;
      ctx.root = &root;
      ctx.vars = &no_vars;
      ctx.session_zone = &zone;
      ctx.keyvalue_ids = &ids;
      ctx.poll = &poll;
      auto r = eval_path_step(ctx, op);
      if (!tripped) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().number_of_kind(), 43);
      EXPECT_EQ(r.error().message(), "the operation was cancelled");
      EXPECT_TRUE(r.error().survives_silent_mode());
    }
  }
  // The entry point refuses to start under a tripped flag.
  sql::json::CancelFlag flag{true};
  EvalOptions options;
  options.cancel = &flag;
  auto doc = sql::json::parse_json_text("1");
  auto r = evaluate_path(*parse("$"), *doc, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::Interrupted);
}

}  // namespace
}  // namespace roz::jsonpath
