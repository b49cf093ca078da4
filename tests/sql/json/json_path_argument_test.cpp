#include "sql/json/json_path_argument.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "sql/json/json_convert.h"

namespace roz::sql::json {
namespace {

std::string steps_of(const Value& argument) {
  CancelPoll poll;
  return testing::show_steps(parse_path_argument(argument, poll));
}

TEST(JsonPathArgument, EveryShape) {
  struct Case {
    Value argument;
    std::string steps;
  };
  const std::vector<Case> cases = {
      {Value::text("{}"), ""},
      {Value::text("{ }"), "K()"},
      {Value::text("{"), "K({)"},
      {Value::text("}"), "K(})"},
      {Value::text("{a,0}"), "K(a) I(0)"},
      {Value::text("{ \"b c\" , -1 }"), "K(b c) I(-1)"},
      {Value::text("{\"1\"}"), "I(1)"},
      {Value::text("{\"\"a\"\"}"), "K(a)"},
      {Value::text("{a,,b}"), "K(a) K() K(b)"},
      {Value::text("{a,}"), "K(a) K()"},
      {Value::text("{+5,-0}"), "I(5) I(0)"},
      {Value::text("{9223372036854775808}"), "K(9223372036854775808)"},
      {Value::text("{-9223372036854775808}"), "I(-9223372036854775808)"},
      {Value::text("{1.0, 1e2}"), "K(1.0) K(1e2)"},
      {Value::text(""), "K()"},
      {Value::text("a.b"), "K(a.b)"},
      {Value::text(" $.a"), "K( $.a)"},
      {Value::text("$.a[1]"), "K(a) I(1)"},
      {Value::text("$.a["), "ERROR invalid value: unterminated index"},
      {Value::json(R"(["a", 0, -2, "1"])"), "K(a) I(0) I(-2) K(1)"},
      {Value::json("[]"), ""},
      {Value::json("[1.5]"), "ERROR invalid value: path index out of range"},
      {Value::json("[1e2]"), "ERROR invalid value: path index out of range"},
      {Value::json("[9223372036854775808]"), "ERROR invalid value: path index out of range"},
      {Value::json("[true]"), "ERROR invalid value: path segments must be strings or integers"},
      {Value::json("[[0]]"), "ERROR invalid value: path segments must be strings or integers"},
      {Value::json(R"({"a":1})"), "ERROR invalid value: path must be a JSON array"},
      {*jsonb_value_from_text("[1.0]", nullptr), "ERROR invalid value: path index out of range"},
      {*jsonb_value_from_text(R"(["x",3])", nullptr), "K(x) I(3)"},
      {Value::integer(-3), "I(-3)"},
      {Value::real(1.0), "ERROR type mismatch: expected TEXT or path array, got REAL"},
      {Value::null(), "ERROR type mismatch: expected TEXT or path array, got NULL"},
  };
  for (const Case& c : cases) EXPECT_EQ(steps_of(c.argument), c.steps) << c.steps;
}

TEST(JsonPathArgument, KeyLists) {
  const auto keys = [](const Value& v) {
    CancelPoll poll;
    auto r = parse_key_list_argument(v, poll);
    if (!r) return "ERROR " + r.error().message();
    std::string out;
    for (const std::string& k : *r) out += "[" + k + "]";
    return out;
  };
  EXPECT_EQ(keys(Value::text("a,b")), "[a,b]");
  EXPECT_EQ(keys(Value::json(R"(["a","b","a"])")), "[a][b][a]");
  EXPECT_EQ(keys(Value::json("[]")), "");
  EXPECT_EQ(keys(Value::json(R"({"a":1})")), "ERROR invalid value: expected JSON text array");
  EXPECT_EQ(keys(Value::json(R"(["a",1])")), "ERROR invalid value: array elements must be strings");
  EXPECT_EQ(keys(Value::integer(1)), "ERROR type mismatch: expected TEXT array or JSON array, got INTEGER");
  // ARRAY['b', NULL, 'c'], as `?|` and `?&` receive it.
  EXPECT_EQ(keys(Value::array(std::vector<Value>{Value::text("b"), Value::null(), Value::text("c")})), "[b][c]");
  EXPECT_EQ(keys(Value::array(std::vector<Value>{})), "");
  EXPECT_EQ(keys(Value::array(std::vector<Value>{Value::text("b"), Value::integer(1)})),
            "ERROR invalid value: array elements must be strings");
}

TEST(JsonPathArgument, OneStepGivenAsAValue) {
  const JsonValue arr = JsonValue::array({JsonValue::number("1"), JsonValue::number("2")});
  CancelPoll poll;
  EXPECT_EQ(*lookup_step(arr, Value::integer(-1), poll), &arr.as_array()[1]);
  EXPECT_EQ(*lookup_step(arr, Value::integer(2), poll), nullptr);
  EXPECT_EQ(*lookup_step(arr, Value::text("0"), poll), nullptr);
  EXPECT_EQ(*lookup_step(arr, Value::real(0), poll), nullptr);
  JsonObject o;
  o.insert_or_assign("k", JsonValue::null());
  const JsonValue obj = JsonValue::object(o);
  EXPECT_EQ(lookup_step_copy(obj, Value::text("k")), JsonValue::null());
  EXPECT_EQ(lookup_step_copy(obj, Value::integer(0)), std::nullopt);
  EXPECT_EQ(lookup_step_copy(JsonValue::string("k"), Value::text("k")), std::nullopt);
}

}  // namespace
}  // namespace roz::sql::json
