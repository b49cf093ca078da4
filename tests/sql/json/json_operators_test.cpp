#include "sql/json/json_operators.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"

namespace roz::sql::json {
namespace {

Value jsonb_value(std::string_view text) { return *jsonb_value_from_text(text, nullptr); }

// A result as the matrix spells it: NULL, true/false, a text as is, a
// document in compact form, or the error message.
std::string show(const std::expected<Value, SqlError>& r) {
  if (!r) return "ERROR " + r.error().message();
  const Value& v = *r;
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Boolean: return v.as_boolean() ? "true" : "false";
    case ValueKind::Text: return std::string(v.as_text());
    case ValueKind::Json: return "json " + std::string(v.as_text());
    case ValueKind::Jsonb: {
      auto d = decode_jsonb_document(v.as_bytes());
      return d ? to_json_text(*d) : "bad jsonb";
    }
    default: return "unexpected " + v.data_type().to_string();
  }
}

const std::map<std::string, JsonOperator> kOperators = {
    {"->", JsonOperator::Get},           {"->>", JsonOperator::GetText},       {"#>", JsonOperator::Path},
    {"#>>", JsonOperator::PathText},     {"@>", JsonOperator::Contains},       {"<@", JsonOperator::ContainedBy},
    {"?", JsonOperator::HasKey},         {"?|", JsonOperator::HasAnyKey},      {"?&", JsonOperator::HasAllKeys},
    {"#-", JsonOperator::DeletePath},
};

std::expected<Value, SqlError> apply(const std::string& op, const Value& left, const Value& right,
                                     const CancelFlag* token = nullptr) {
  if (op == "-") return eval_json_delete(left, right, token);
  return eval_json_operator(kOperators.at(op), left, right, token);
}

Value operand(char kind, const std::string& text) {
  switch (kind) {
    case 'I': return Value::integer(std::stoll(text));
    case 'J': return jsonb_value(text);
    default: return Value::text(text);
  }
}

// Every operator on JSONB documents. The answers are PostgreSQL 15's for the
// same jsonb operands (documents canonicalised: keys in byte order, compact),
// except where a row says why ours differs.
TEST(JsonOperators, MatrixOnJsonbDocuments) {
  const std::map<std::string, std::string> docs = {
      {"D1", R"({"a":1,"b":[10,20,30],"c":{"d":null,"e":"x"},"g":true,"h":"str","":0})"},
      {"D2", R"([1,"two",[3,4],{"k":"v"},null,"x","x"])"},
      {"D3", R"("scalar")"},
      {"D4", "42"},
  };
  struct Case {
    std::string doc;
    std::string op;
    char right_kind;  // T text, I integer, J jsonb
    std::string right;
    std::string expected;
    std::string why_not_postgres = {};
  };
  const std::vector<Case> cases = {
      {"D1", "->", 'T', "a", "1"},
      {"D1", "->", 'T', "b", "[10,20,30]"},
      {"D1", "->", 'T', "c", "{\"d\":null,\"e\":\"x\"}"},
      {"D1", "->", 'T', "g", "true"},
      {"D1", "->", 'T', "h", "\"str\""},
      {"D1", "->", 'T', "zz", "NULL"},
      {"D1", "->", 'T', "", "0"},
      {"D1", "->", 'T', "0", "NULL"},
      {"D1", "->", 'I', "0", "NULL"},
      {"D1", "->", 'I', "1", "NULL"},
      {"D1", "->", 'I', "-1", "NULL"},
      {"D1", "->", 'I', "2", "NULL"},
      {"D1", "->", 'I', "6", "NULL"},
      {"D1", "->", 'I', "7", "NULL"},
      {"D1", "->", 'I', "-7", "NULL"},
      {"D1", "->>", 'T', "a", "1"},
      {"D1", "->>", 'T', "b", "[10,20,30]"},
      {"D1", "->>", 'T', "c", "{\"d\":null,\"e\":\"x\"}"},
      {"D1", "->>", 'T', "g", "true"},
      {"D1", "->>", 'T', "h", "str"},
      {"D1", "->>", 'T', "zz", "NULL"},
      {"D1", "->>", 'T', "", "0"},
      {"D1", "->>", 'T', "0", "NULL"},
      {"D1", "->>", 'I', "0", "NULL"},
      {"D1", "->>", 'I', "1", "NULL"},
      {"D1", "->>", 'I', "-1", "NULL"},
      {"D1", "->>", 'I', "2", "NULL"},
      {"D1", "->>", 'I', "4", "NULL"},
      {"D1", "->>", 'I', "7", "NULL"},
      {"D1", "->>", 'I', "-7", "NULL"},
      {"D1", "#>", 'T', "{b,1}", "20"},
      {"D1", "#>", 'T', "{c,e}", "\"x\""},
      {"D1", "#>", 'T', "{c,d}", "null"},
      {"D1", "#>", 'T', "{}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#>", 'T', "{b,-1}", "30"},
      {"D1", "#>", 'T', "{b,x}", "NULL"},
      {"D1", "#>", 'T', "{zz}", "NULL"},
      {"D1", "#>", 'T', "{3,k}", "NULL"},
      {"D1", "#>", 'T', "{2,0}", "NULL"},
      {"D1", "#>", 'T', "{ \"c\" , e }", "\"x\""},
      {"D1", "#>", 'T', "{a,b}", "NULL"},
      {"D1", "#>", 'T', "{2,-3}", "NULL"},
      {"D1", "#>>", 'T', "{b,1}", "20"},
      {"D1", "#>>", 'T', "{c,e}", "x"},
      {"D1", "#>>", 'T', "{c,d}", "NULL"},
      {"D1", "#>>", 'T', "{}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#>>", 'T', "{b,-1}", "30"},
      {"D1", "#>>", 'T', "{zz}", "NULL"},
      {"D1", "#>>", 'T', "{3,k}", "NULL"},
      {"D1", "#>>", 'T', "{2,0}", "NULL"},
      {"D1", "#>>", 'T', "{1}", "NULL"},
      {"D1", "@>", 'J', "{\"a\":1}", "true"},
      {"D1", "@>", 'J', "{\"b\":[20]}", "true"},
      {"D1", "@>", 'J', "{\"c\":{}}", "true"},
      {"D1", "@>", 'J', "[1]", "false"},
      {"D1", "@>", 'J', "\"x\"", "false"},
      {"D1", "@>", 'J', "[[3]]", "false"},
      {"D1", "@>", 'J', "{}", "true"},
      {"D1", "@>", 'J', "[]", "false"},
      {"D1", "@>", 'J', "42", "false"},
      {"D1", "@>", 'J', "{\"a\":2}", "false"},
      {"D1", "@>", 'J', "\"scalar\"", "false"},
      {"D1", "@>", 'J', "[{\"k\":\"v\"},\"two\"]", "false"},
      {"D1", "@>", 'J', "{\"c\":{\"d\":null}}", "true"},
      {"D1", "<@", 'J', "{\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\",\"\":0,\"z\":1}", "true"},
      {"D1", "<@", 'J', "[1,\"two\",[3,4,5],{\"k\":\"v\",\"l\":1},null,\"x\"]", "false"},
      {"D1", "<@", 'J', "[\"scalar\"]", "false"},
      {"D1", "<@", 'J', "{}", "false"},
      {"D1", "<@", 'J', "42", "false"},
      {"D1", "?", 'T', "a", "true"},
      {"D1", "?", 'T', "x", "false"},
      {"D1", "?", 'T', "two", "false"},
      {"D1", "?", 'T', "zz", "false"},
      {"D1", "?", 'T', "", "true"},
      {"D1", "?", 'T', "1", "false"},
      {"D1", "?|", 'J', "[\"a\",\"zz\"]", "true"},
      {"D1", "?|", 'J', "[\"zz\"]", "false"},
      {"D1", "?|", 'J', "[]", "false"},
      {"D1", "?|", 'J', "[\"x\",\"two\"]", "false"},
      {"D1", "?&", 'J', "[\"a\",\"b\"]", "true"},
      {"D1", "?&", 'J', "[\"a\",\"zz\"]", "false"},
      {"D1", "?&", 'J', "[]", "true"},
      {"D1", "?&", 'J', "[\"x\",\"two\"]", "false"},
      {"D1", "-", 'T', "a", "{\"\":0,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "-", 'T', "x", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "-", 'T', "zz", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "-", 'T', "b", "{\"\":0,\"a\":1,\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "-", 'I', "0", "ERROR invalid value: cannot delete from object using integer index"},
      {"D1", "-", 'I', "-1", "ERROR invalid value: cannot delete from object using integer index"},
      {"D1", "-", 'I', "9", "ERROR invalid value: cannot delete from object using integer index"},
      {"D1", "-", 'I', "-9", "ERROR invalid value: cannot delete from object using integer index"},
      {"D1", "#-", 'T', "{b,0}", "{\"\":0,\"a\":1,\"b\":[20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{c,d}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{zz}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{3,k}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{b,-1}", "{\"\":0,\"a\":1,\"b\":[10,20],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{c}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{2,1}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D1", "#-", 'T', "{-1}", "{\"\":0,\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\"}"},
      {"D2", "->", 'T', "a", "NULL"},
      {"D2", "->", 'T', "b", "NULL"},
      {"D2", "->", 'T', "c", "NULL"},
      {"D2", "->", 'T', "g", "NULL"},
      {"D2", "->", 'T', "h", "NULL"},
      {"D2", "->", 'T', "zz", "NULL"},
      {"D2", "->", 'T', "", "NULL"},
      {"D2", "->", 'T', "0", "NULL"},
      {"D2", "->", 'I', "0", "1"},
      {"D2", "->", 'I', "1", "\"two\""},
      {"D2", "->", 'I', "-1", "\"x\""},
      {"D2", "->", 'I', "2", "[3,4]"},
      {"D2", "->", 'I', "6", "\"x\""},
      {"D2", "->", 'I', "7", "NULL"},
      {"D2", "->", 'I', "-7", "1"},
      {"D2", "->>", 'T', "a", "NULL"},
      {"D2", "->>", 'T', "b", "NULL"},
      {"D2", "->>", 'T', "c", "NULL"},
      {"D2", "->>", 'T', "g", "NULL"},
      {"D2", "->>", 'T', "h", "NULL"},
      {"D2", "->>", 'T', "zz", "NULL"},
      {"D2", "->>", 'T', "", "NULL"},
      {"D2", "->>", 'T', "0", "NULL"},
      {"D2", "->>", 'I', "0", "1"},
      {"D2", "->>", 'I', "1", "two"},
      {"D2", "->>", 'I', "-1", "x"},
      {"D2", "->>", 'I', "2", "[3,4]"},
      {"D2", "->>", 'I', "4", "NULL"},
      {"D2", "->>", 'I', "7", "NULL"},
      {"D2", "->>", 'I', "-7", "1"},
      {"D2", "#>", 'T', "{b,1}", "NULL"},
      {"D2", "#>", 'T', "{c,e}", "NULL"},
      {"D2", "#>", 'T', "{c,d}", "NULL"},
      {"D2", "#>", 'T', "{}", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "#>", 'T', "{b,-1}", "NULL"},
      {"D2", "#>", 'T', "{b,x}", "NULL"},
      {"D2", "#>", 'T', "{zz}", "NULL"},
      {"D2", "#>", 'T', "{3,k}", "\"v\""},
      {"D2", "#>", 'T', "{2,0}", "3"},
      {"D2", "#>", 'T', "{ \"c\" , e }", "NULL"},
      {"D2", "#>", 'T', "{a,b}", "NULL"},
      {"D2", "#>", 'T', "{2,-3}", "NULL"},
      {"D2", "#>>", 'T', "{b,1}", "NULL"},
      {"D2", "#>>", 'T', "{c,e}", "NULL"},
      {"D2", "#>>", 'T', "{c,d}", "NULL"},
      {"D2", "#>>", 'T', "{}", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "#>>", 'T', "{b,-1}", "NULL"},
      {"D2", "#>>", 'T', "{zz}", "NULL"},
      {"D2", "#>>", 'T', "{3,k}", "v"},
      {"D2", "#>>", 'T', "{2,0}", "3"},
      {"D2", "#>>", 'T', "{1}", "two"},
      {"D2", "@>", 'J', "{\"a\":1}", "false"},
      {"D2", "@>", 'J', "{\"b\":[20]}", "false"},
      {"D2", "@>", 'J', "{\"c\":{}}", "false"},
      {"D2", "@>", 'J', "[1]", "true"},
      {"D2", "@>", 'J', "\"x\"", "true"},
      {"D2", "@>", 'J', "[[3]]", "true"},
      {"D2", "@>", 'J', "{}", "false"},
      {"D2", "@>", 'J', "[]", "true"},
      {"D2", "@>", 'J', "42", "false"},
      {"D2", "@>", 'J', "{\"a\":2}", "false"},
      {"D2", "@>", 'J', "\"scalar\"", "false"},
      {"D2", "@>", 'J', "[{\"k\":\"v\"},\"two\"]", "true"},
      {"D2", "@>", 'J', "{\"c\":{\"d\":null}}", "false"},
      {"D2", "<@", 'J', "{\"a\":1,\"b\":[10,20,30],\"c\":{\"d\":null,\"e\":\"x\"},\"g\":true,\"h\":\"str\",\"\":0,\"z\":1}", "false"},
      {"D2", "<@", 'J', "[1,\"two\",[3,4,5],{\"k\":\"v\",\"l\":1},null,\"x\"]", "true"},
      {"D2", "<@", 'J', "[\"scalar\"]", "false"},
      {"D2", "<@", 'J', "{}", "false"},
      {"D2", "<@", 'J', "42", "false"},
      {"D2", "?", 'T', "a", "false"},
      {"D2", "?", 'T', "x", "true"},
      {"D2", "?", 'T', "two", "true"},
      {"D2", "?", 'T', "zz", "false"},
      {"D2", "?", 'T', "", "false"},
      {"D2", "?", 'T', "1", "false"},
      {"D2", "?|", 'J', "[\"a\",\"zz\"]", "false"},
      {"D2", "?|", 'J', "[\"zz\"]", "false"},
      {"D2", "?|", 'J', "[]", "false"},
      {"D2", "?|", 'J', "[\"x\",\"two\"]", "false", "only object members count, never array elements"},
      {"D2", "?&", 'J', "[\"a\",\"b\"]", "false"},
      {"D2", "?&", 'J', "[\"a\",\"zz\"]", "false"},
      {"D2", "?&", 'J', "[]", "true"},
      {"D2", "?&", 'J', "[\"x\",\"two\"]", "false", "only object members count, never array elements"},
      {"D2", "-", 'T', "a", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "-", 'T', "x", "[1,\"two\",[3,4],{\"k\":\"v\"},null]"},
      {"D2", "-", 'T', "zz", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "-", 'T', "b", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "-", 'I', "0", "[\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "-", 'I', "-1", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\"]"},
      {"D2", "-", 'I', "9", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "-", 'I', "-9", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "#-", 'T', "{b,0}", "ERROR invalid value: path element at position 1 is not an integer: \"b\""},
      {"D2", "#-", 'T', "{c,d}", "ERROR invalid value: path element at position 1 is not an integer: \"c\""},
      {"D2", "#-", 'T', "{zz}", "ERROR invalid value: path element at position 1 is not an integer: \"zz\""},
      {"D2", "#-", 'T', "{}", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "#-", 'T', "{3,k}", "[1,\"two\",[3,4],{},null,\"x\",\"x\"]"},
      {"D2", "#-", 'T', "{b,-1}", "ERROR invalid value: path element at position 1 is not an integer: \"b\""},
      {"D2", "#-", 'T', "{c}", "ERROR invalid value: path element at position 1 is not an integer: \"c\""},
      {"D2", "#-", 'T', "{2,1}", "[1,\"two\",[3],{\"k\":\"v\"},null,\"x\",\"x\"]"},
      {"D2", "#-", 'T', "{-1}", "[1,\"two\",[3,4],{\"k\":\"v\"},null,\"x\"]"},
      {"D3", "->", 'T', "a", "NULL"},
      {"D3", "->", 'T', "scalar", "NULL"},
      {"D3", "->", 'I', "0", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D3", "->", 'I', "-1", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D3", "->>", 'T', "a", "NULL"},
      {"D3", "->>", 'I', "0", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D3", "->>", 'I', "-1", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D3", "#>", 'T', "{}", "\"scalar\""},
      {"D3", "#>", 'T', "{a}", "NULL"},
      {"D3", "#>", 'T', "{0}", "NULL"},
      {"D3", "#>>", 'T', "{}", "scalar"},
      {"D3", "#>>", 'T', "{0}", "NULL"},
      {"D3", "@>", 'J', "\"scalar\"", "true"},
      {"D3", "@>", 'J', "42", "false"},
      {"D3", "@>", 'J', "42.0", "false"},
      {"D3", "@>", 'J', "[]", "false"},
      {"D3", "@>", 'J', "{}", "false"},
      {"D3", "@>", 'J', "[\"scalar\"]", "false"},
      {"D3", "<@", 'J', "[\"scalar\"]", "true"},
      {"D3", "<@", 'J', "[42]", "false"},
      {"D3", "<@", 'J', "42", "false"},
      {"D3", "<@", 'J', "\"scalar\"", "true"},
      {"D3", "?", 'T', "a", "false"},
      {"D3", "?", 'T', "scalar", "false", "PostgreSQL reads a scalar as an array of one"},
      {"D3", "?|", 'J', "[]", "false"},
      {"D3", "?|", 'J', "[\"scalar\"]", "false", "PostgreSQL reads a scalar as an array of one"},
      {"D3", "?&", 'J', "[]", "true"},
      {"D3", "?&", 'J', "[\"a\"]", "false"},
      {"D3", "-", 'T', "scalar", "ERROR invalid value: cannot delete from scalar"},
      {"D3", "-", 'I', "0", "ERROR invalid value: cannot delete from scalar"},
      {"D3", "#-", 'T', "{}", "ERROR invalid value: cannot delete path in scalar"},
      {"D3", "#-", 'T', "{a}", "ERROR invalid value: cannot delete path in scalar"},
      {"D3", "#-", 'T', "{0}", "ERROR invalid value: cannot delete path in scalar"},
      {"D4", "->", 'T', "a", "NULL"},
      {"D4", "->", 'T', "scalar", "NULL"},
      {"D4", "->", 'I', "0", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D4", "->", 'I', "-1", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D4", "->>", 'T', "a", "NULL"},
      {"D4", "->>", 'I', "0", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D4", "->>", 'I', "-1", "NULL", "PostgreSQL reads a scalar as an array of one"},
      {"D4", "#>", 'T', "{}", "42"},
      {"D4", "#>", 'T', "{a}", "NULL"},
      {"D4", "#>", 'T', "{0}", "NULL"},
      {"D4", "#>>", 'T', "{}", "42"},
      {"D4", "#>>", 'T', "{0}", "NULL"},
      {"D4", "@>", 'J', "\"scalar\"", "false"},
      {"D4", "@>", 'J', "42", "true"},
      {"D4", "@>", 'J', "42.0", "false", "integer 42 and real 42.0 are different stored values"},
      {"D4", "@>", 'J', "[]", "false"},
      {"D4", "@>", 'J', "{}", "false"},
      {"D4", "@>", 'J', "[\"scalar\"]", "false"},
      {"D4", "<@", 'J', "[\"scalar\"]", "false"},
      {"D4", "<@", 'J', "[42]", "true"},
      {"D4", "<@", 'J', "42", "true"},
      {"D4", "<@", 'J', "\"scalar\"", "false"},
      {"D4", "?", 'T', "a", "false"},
      {"D4", "?", 'T', "scalar", "false"},
      {"D4", "?|", 'J', "[]", "false"},
      {"D4", "?|", 'J', "[\"scalar\"]", "false"},
      {"D4", "?&", 'J', "[]", "true"},
      {"D4", "?&", 'J', "[\"a\"]", "false"},
      {"D4", "-", 'T', "scalar", "ERROR invalid value: cannot delete from scalar"},
      {"D4", "-", 'I', "0", "ERROR invalid value: cannot delete from scalar"},
      {"D4", "#-", 'T', "{}", "ERROR invalid value: cannot delete path in scalar"},
      {"D4", "#-", 'T', "{a}", "ERROR invalid value: cannot delete path in scalar"},
      {"D4", "#-", 'T', "{0}", "ERROR invalid value: cannot delete path in scalar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.op + " " + c.right);
    EXPECT_EQ(show(apply(c.op, jsonb_value(docs.at(c.doc)), operand(c.right_kind, c.right))), c.expected);
  }
}

Value json_value(std::string_view text) { return Value::json(text); }

std::string run(const std::string& op, const Value& left, const Value& right, const CancelFlag* token = nullptr) {
  return show(apply(op, left, right, token));
}

TEST(JsonOperators, CommonRules) {
  const Value doc = jsonb_value(R"({"a":[1,2]})");
  for (const auto& [name, op] : kOperators) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(name, doc, Value::null()), "NULL");
    EXPECT_EQ(run(name, Value::null(), Value::text("a")), "NULL");
  }
  EXPECT_EQ(run("-", Value::null(), Value::text("a")), "NULL");
  EXPECT_EQ(run("->", Value::integer(1), Value::text("a")), "ERROR type mismatch: expected JSON or JSONB, got INTEGER");
  EXPECT_EQ(run("-", Value::text("{}"), Value::text("a")), "ERROR type mismatch: expected JSON or JSONB, got TEXT");
  EXPECT_EQ(run("@>", doc, Value::integer(1)), "ERROR type mismatch: expected JSON or JSONB, got INTEGER");
  EXPECT_EQ(run("<@", doc, Value::text("{}")), "ERROR type mismatch: expected JSON or JSONB, got TEXT");
  // The two kinds mix, in both directions.
  EXPECT_EQ(run("@>", json_value(R"({ "a" : [1, 2] })"), doc), "true");
  EXPECT_EQ(run("<@", doc, json_value(R"({"a":[2,1,3]})")), "true");
  EXPECT_EQ(run("@>", doc, json_value(R"({"a":[3]})")), "false");

  CancelFlag tripped{true};
  const Value key_list = jsonb_value(R"(["a"])");
  for (const auto& [name, op] : kOperators) {
    const Value right = name == "@>" || name == "<@" ? doc : name == "?|" || name == "?&" ? key_list : Value::text("a");
    EXPECT_EQ(run(name, doc, right, &tripped), "ERROR the operation was cancelled") << name;
  }
  EXPECT_EQ(run("-", doc, Value::text("a"), &tripped), "ERROR the operation was cancelled");
  // An idle flag changes nothing.
  CancelFlag idle{false};
  EXPECT_EQ(run("#>", doc, Value::text("{a,1}"), &idle), "2");
  EXPECT_EQ(run("->>", doc, Value::text("a"), &idle), "[1,2]");
}

TEST(JsonOperators, ExtractionOnJsonText) {
  const Value doc = json_value(R"({ "m" : { "b" : 1, "a" : [ true ] }, "n": null, "x": 1.5e3, "s": "t\"q", "arr": [0, 1] })");
  struct Case {
    std::string op;
    Value right;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Parts come out as written.
      {"->", Value::text("m"), R"(json { "b" : 1, "a" : [ true ] })"},
      {"->", Value::text("n"), "json null"},
      {"->>", Value::text("n"), "NULL"},
      {"->>", Value::text("x"), "1.5e3"},
      {"->>", Value::text("s"), "t\"q"},
      {"->>", Value::text("m"), R"({ "b" : 1, "a" : [ true ] })"},
      {"->", Value::text("zz"), "NULL"},
      {"->", Value::integer(0), "NULL"},
      {"->", Value::boolean(true), "NULL"},
      {"#>", Value::text("{arr,0}"), "json 0"},
      {"#>", Value::text("{arr,-1}"), "json 1"},
      {"#>", Value::text("{}"),
       R"(json { "m" : { "b" : 1, "a" : [ true ] }, "n": null, "x": 1.5e3, "s": "t\"q", "arr": [0, 1] })"},
      {"#>>", Value::text("{m,a,0}"), "true"},
      {"#>>", Value::text("{n}"), "NULL"},
      {"#>>", Value::text("$.m.b"), "1"},
      {"#>", json_value(R"(["arr", 1])"), "json 1"},
      {"#>", Value::real(1.0), "ERROR type mismatch: expected TEXT or path array, got REAL"},
      {"#>", json_value("[1.5]"), "ERROR invalid value: path index out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.op, doc, c.right), c.expected) << c.op << " " << show(c.right);

  const Value arr = json_value("[10, 20, 30]");
  EXPECT_EQ(run("->", arr, Value::integer(-1)), "json 30");
  EXPECT_EQ(run("->", arr, Value::text("0")), "NULL");
  EXPECT_EQ(run("#>", arr, Value::text("{0}")), "json 10");
  EXPECT_EQ(run("->", json_value("[1,"), Value::integer(0)),
            "ERROR invalid value: invalid JSON: EOF while parsing a value at line 1 column 3");
}

TEST(JsonOperators, ExtractionOnJsonbBytes) {
  const Value doc = jsonb_value(R"({"x":1.5e3,"n":null,"a":[1,2,3]})");
  EXPECT_EQ(run("->>", doc, Value::text("x")), "1500.0");
  EXPECT_EQ(run("#>>", doc, Value::text("{x}")), "1500.0");
  EXPECT_EQ(run("->", doc, Value::text("n")), "null");
  EXPECT_EQ(run("->>", doc, Value::text("n")), "NULL");
  EXPECT_EQ(run("->", doc, Value::text("a")), "[1,2,3]");
  EXPECT_EQ(run("#>", doc, Value::text("{}")), R"({"a":[1,2,3],"n":null,"x":1500.0})");

  // {"a": <NaN real>, "b": <cut-off head>}: `->` and `->>` read only as far
  // as their lookup goes (and `->` copies the member without looking inside);
  // `#>` decodes, and so checks, everything.
  const Value damaged = Value::jsonb(testing::unhex("7f 0e 00 00 00 00 00 00 00 51 61 40 00 00 00 00 00 00 f8 7f 51 62 5c"));
  EXPECT_EQ(run("->>", damaged, Value::text("a")), "ERROR invalid value: non-finite JSONB number");
  EXPECT_EQ(run("->", damaged, Value::text("a")), "bad jsonb");
  EXPECT_EQ(run("->", damaged, Value::text("b")), "ERROR invalid value: truncated JSONB header");
  EXPECT_EQ(run("->", damaged, Value::text("zz")), "ERROR invalid value: truncated JSONB header");
  EXPECT_EQ(run("#>", damaged, Value::text("{zz}")), "ERROR invalid value: non-finite JSONB number");
  const Value half = Value::jsonb(testing::unhex("7c 0d 51 61 10 51 62 62 53 61 51 63 40 00 00"));
  EXPECT_EQ(run("->>", half, Value::text("a")), "true");
  EXPECT_EQ(run("#>>", half, Value::text("{a}")), "ERROR invalid value: JSONB payload truncated");
}

TEST(JsonOperators, Deletions) {
  struct Case {
    std::string op;
    Value left;
    Value right;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"-", json_value(R"({ "b": 1, "a": 2 })"), Value::text("c"), R"(json {"a":2,"b":1})"},
      {"-", json_value(R"({"b":1,"a":2})"), Value::text("a"), R"(json {"b":1})"},
      {"-", json_value(R"(["x", 1, ["x"], "x", "xx"])"), Value::text("x"), R"(json [1,["x"],"xx"])"},
      {"-", json_value("[1,2,3]"), Value::integer(-1), "json [1,2]"},
      {"-", json_value("[1,2,3]"), Value::integer(3), "json [1,2,3]"},
      {"-", json_value("[1,2,3]"), Value::integer(-4), "json [1,2,3]"},
      {"-", json_value(R"({"a":1})"), Value::real(1.0), R"(json {"a":1})"},
      {"-", json_value(R"("a")"), Value::text("a"), "ERROR invalid value: cannot delete from scalar"},
      {"#-", json_value(R"({"a":[1,2]})"), Value::text("{a,0}"), R"(json {"a":[2]})"},
      {"#-", json_value(R"({"a":[1,2]})"), json_value(R"(["a","0"])"), R"(json {"a":[1,2]})"},
      {"#-", json_value(R"({"a":[1,2]})"), json_value(R"(["a",0])"), R"(json {"a":[2]})"},
      {"#-", json_value(R"({"a":[1,2]})"), Value::text("{}"), R"(json {"a":[1,2]})"},
      {"#-", jsonb_value(R"({"a":{"b":1,"c":2}})"), Value::text("$.a.b"), R"({"a":{"c":2}})"},
      {"#-", jsonb_value(R"({"a":1})"), Value::boolean(true), "ERROR type mismatch: expected TEXT or path array, got BOOLEAN"},
      {"#-", Value::integer(1), Value::text("{a}"), "ERROR type mismatch: expected JSON or JSONB, got INTEGER"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.op, c.left, c.right), c.expected) << show(c.left) << " " << c.op;
}

TEST(JsonOperators, KeyTests) {
  struct Case {
    std::string op;
    Value left;
    Value right;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"?", jsonb_value(R"({"a":1})"), Value::text("a"), "true"},
      {"?", jsonb_value(R"(["a","b"])"), Value::text("b"), "true"},
      {"?", jsonb_value(R"([["b"]])"), Value::text("b"), "false"},
      {"?", json_value("[1]"), Value::text("1"), "false"},
      {"?", json_value(R"("a")"), Value::text("a"), "false"},
      {"?", json_value(R"({"a":1})"), Value::text("a"), "true"},
      {"?", Value::integer(5), Value::integer(1), "ERROR type mismatch: expected TEXT key, got INTEGER"},
      {"?", Value::integer(5), Value::text("a"), "ERROR type mismatch: expected JSON or JSONB, got INTEGER"},
      {"?|", json_value(R"(["a"])"), Value::text("a"), "false"},
      {"?|", jsonb_value(R"({"b":1})"), json_value(R"(["a","b"])"), "true"},
      {"?|", jsonb_value(R"({"b":1})"), Value::text("b"), "true"},
      {"?|", jsonb_value(R"({"b":1})"), Value::text("a,b"), "false"},
      {"?&", jsonb_value("5"), json_value("[]"), "true"},
      {"?&", jsonb_value("5"), json_value(R"(["a"])"), "false"},
      {"?&", jsonb_value(R"({"a":1,"b":2})"), jsonb_value(R"(["a","b","a"])"), "true"},
      {"?|", jsonb_value("[]"), json_value("[1]"), "ERROR invalid value: array elements must be strings"},
      {"?&", jsonb_value("{}"), json_value(R"({"a":1})"), "ERROR invalid value: expected JSON text array"},
      {"?&", jsonb_value("{}"), Value::integer(1), "ERROR type mismatch: expected TEXT array or JSON array, got INTEGER"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.op, c.left, c.right), c.expected) << show(c.left) << " " << c.op;
}

}  // namespace
}  // namespace roz::sql::json
