#include "mcp/server/schema_check.h"

#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"
#include "mcp/server/memory.h"

namespace roz::mcp {
namespace {

using test::json;

std::string outcome(std::string_view schema, std::string_view arguments) {
  auto refused = schema_refusal(json(schema), json(arguments));
  return refused ? *refused : "ok";
}

TEST(SchemaCheck, RefusalsNameThePlaceWhatItMustBeAndWhatCame) {
  struct Case {
    const char* schema;
    const char* arguments;
    const char* outcome;
  };
  constexpr const char* kIds =
      R"({"type":"object","properties":{"ids":{"type":"array","minItems":1,"maxItems":3,"uniqueItems":true,
          "items":{"type":"integer","minimum":1,"maximum":9007199254740991}}}})";
  constexpr const char* kForget =
      R"({"type":"object","additionalProperties":false,"required":["ids"],
          "properties":{"ids":{"type":"array"},"force":{"type":"boolean"},
            "confirm_region":{"anyOf":[{"type":"string","minLength":1},{"type":"null"}]}},
          "if":{"properties":{"force":{"const":true}},"required":["force"]},
          "then":{"required":["confirm_region"],"properties":{"confirm_region":{"type":"string","minLength":1}}}})";
  constexpr const char* kEvict =
      R"({"type":"object","oneOf":[
          {"type":"object","additionalProperties":false,"required":["policy","n"],
           "properties":{"policy":{"const":"stale"},"n":{"type":"integer","minimum":1}}},
          {"type":"object","additionalProperties":false,"required":["policy","f"],
           "properties":{"policy":{"const":"lru"},"f":{"type":"number","exclusiveMinimum":0,"maximum":1}}},
          {"type":"object","additionalProperties":false,"required":["policy"],"properties":{"policy":{"const":"expired"}}}]})";
  const Case cases[] = {
      // Integers by their exact value, whatever the spelling.
      {kIds, R"({"ids":[2.0,1e1,3]})", "ok"},
      {kIds, R"({"ids":[9007199254740992]})", "ids[0] must be an integer from 1 to 9007199254740991, got 9007199254740992"},
      {kIds, R"({"ids":[1.5]})", "ids[0] must be an integer from 1 to 9007199254740991, got 1.5"},
      {kIds, R"({"ids":[0]})", "ids[0] must be an integer from 1 to 9007199254740991, got 0"},
      {kIds, R"({"ids":[-0.0]})", "ids[0] must be an integer from 1 to 9007199254740991, got -0.0"},
      {kIds, R"({"ids":[]})", "ids must be an array of 1 to 3 distinct items, got an array of 0 elements"},
      {kIds, R"({"ids":[1,2,3,4]})", "ids must be an array of 1 to 3 distinct items, got an array of 4 elements"},
      {kIds, R"({"ids":[1,2,1.0]})", "ids must hold distinct items, got ids[2] equal to ids[0]"},
      {kIds, R"({"ids":"x"})", R"(ids must be an array of 1 to 3 distinct items, got "x")"},
      // Members: unknown, missing, and conditions among them.
      {kForget, R"({"ids":[1],"bogus":1})",
       "an argument must be one of `confirm_region`, `force`, `ids`, got `bogus`"},
      {kForget, R"({"force":true})", "ids must be an array, got nothing"},
      {kForget, R"({"ids":[1],"confirm_region":""})",
       R"(confirm_region must be a non-empty string, got "")"},
      {kForget, R"({"ids":[1],"confirm_region":null})", "ok"},
      {kForget, R"({"ids":[1],"force":false})", "ok"},
      {kForget, R"({"ids":[1],"force":true})", "confirm_region must be a non-empty string, got nothing"},
      {kForget, R"({"ids":[1],"force":true,"confirm_region":"r"})", "ok"},
      {kForget, R"({"ids":[1],"force":null})", "force must be true or false, got null"},
      // Tagged forms: the tag, then the form the tag names.
      {kEvict, R"({"policy":"lru","f":1})", "ok"},
      {kEvict, R"({"f":1})", "policy must be one of `stale`, `lru`, `expired`, got nothing"},
      {kEvict, R"({"policy":"LRU"})", R"(policy must be one of `stale`, `lru`, `expired`, got "LRU")"},
      {kEvict, R"({"policy":"lru","f":0})", "f must be a number greater than 0 and at most 1, got 0"},
      {kEvict, R"({"policy":"lru"})", "f must be a number greater than 0 and at most 1, got nothing"},
      {kEvict, R"({"policy":"expired","f":1})", "an argument must be `policy`, got `f`"},
      // Strings count characters, not bytes.
      {R"({"properties":{"s":{"type":"string","maxLength":2}}})", R"({"s":"\u00e9\u20ac"})", "ok"},
      {R"({"properties":{"s":{"type":"string","maxLength":2}}})", R"({"s":"abc"})",
       R"(s must be a string of at most 2 characters, got "abc")"},
      // Nested places, enums, const, not, member counts, nullable records.
      {R"({"properties":{"w":{"type":"object","additionalProperties":false,
           "properties":{"a":{"type":"number","minimum":-1,"maximum":1}}}}})",
       R"({"w":{"a":1.5e0}})", "w.a must be a number from -1 to 1, got 1.5e+0"},
      {R"({"properties":{"w":{"type":"object","additionalProperties":false,"properties":{"a":{}}}}})",
       R"({"w":{"b":1}})", "a member of w must be `a`, got `b`"},
      {R"({"properties":{"k":{"type":"string","enum":["a","b"]}}})", R"({"k":"c"})", R"(k must be `a` or `b`, got "c")"},
      {R"({"properties":{"e":{"not":{"type":"null"}}}})", R"({"e":null})", "e must be anything but null, got null"},
      {R"({"properties":{"p":{"type":"object","minProperties":1}}})", R"({"p":{}})",
       "p must have at least 1 member, got 0"},
      {R"({"properties":{"c":{"anyOf":[{"type":"object","properties":{"x":{"type":"integer"}}},{"type":"null"}]}}})",
       R"({"c":{"x":"1"}})", R"(c.x must be an integer, got "1")"},
      {R"({"properties":{"c":{"anyOf":[{"type":"object","properties":{"x":{"type":"integer"}}},{"type":"null"}]}}})",
       R"({"c":5})", "c must be an object or null, got 5"},
      // A nested record may come as the array of its members.
      {R"({"properties":{"c":{"type":"object","properties":{"x":{"type":"integer"}}}}})", R"({"c":[1]})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.schema, c.arguments), c.outcome) << c.arguments;
}

// Every keyword of every tool's input schema is one the check reads: none
// is silently passed over.
TEST(SchemaCheck, KnowsEveryKeywordOfTheToolsSchemas) {
  for (const auto& tool : memory_tools()) {
    EXPECT_EQ(unknown_schema_keywords(tool->definition().input_schema), std::vector<std::string>{}) << tool->name();
  }
  EXPECT_EQ(unknown_schema_keywords(json(R"({"properties":{"a":{"pattern":"x"}}})")), std::vector<std::string>{"pattern"});
}

}  // namespace
}  // namespace roz::mcp
