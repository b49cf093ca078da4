#include "sql/json/json_containment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"

namespace roz::sql::json {
namespace {

using testing::doc;
using testing::jsonb;
using testing::unhex;

// Container @> candidate, as PostgreSQL 15 answers for jsonb; both forms, with
// and without polling, must agree with it.
TEST(JsonContainment, TableInBothForms) {
  struct Case {
    std::string container;
    std::string candidate;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"{}", "{}", true},
      {"[]", "[]", true},
      {"[1]", "[]", true},
      {R"({"a":1})", "{}", true},
      {"[1,2,3]", "[3,1,1]", true},
      {"[[1,2]]", "[[1]]", true},
      {R"([{"a":1,"b":2}])", R"([{"a":1}])", true},
      {"[1,2]", "2", true},
      {R"({"a":{"b":1}})", R"({"a":{}})", true},
      {"[null]", "null", true},
      {R"("a")", R"("a")", true},
      {"[]", "[1]", false},
      {"{}", R"({"a":1})", false},
      {"[[1,2]]", "[1]", false},
      {"2", "[2]", false},
      {R"({"a":[1,2]})", R"({"a":1})", false},
      {"[true]", "[false]", false},
      {R"({"a":[1,2,{"b":[3]}]})", R"({"a":[{"b":[]}]})", true},
      {R"({"a":[1,2,{"b":[3]}]})", R"({"a":[{"b":[3]},1]})", true},
      {R"({"a":1,"b":{"c":"x"}})", R"({"b":{"c":"x"}})", true},
      {R"({"a":1,"b":{"c":"x"}})", R"({"b":{"c":"y"}})", false},
      {"[1,[2,[3]]]", "[[[3]]]", true},
      {"[1,[2,[3]]]", "[[3]]", false},
      {"[[]]", "[[]]", true},
      {"[[]]", "[]", true},
      {"[]", "[[]]", false},
      {R"({"a":null})", R"({"a":null})", true},
      {R"({"a":null})", R"({"b":null})", false},
      {R"([1,"1"])", R"(["1"])", true},
      {R"(["1"])", "[1]", false},
      {R"([{"a":1},{"b":2}])", R"([{"a":1,"b":2}])", false},
      {R"("ab")", R"("a")", false},
      {"null", "null", true},
      {"true", "[true]", false},
      {"[[1]]", "[1]", false},
      {R"({"a":[]})", R"({"a":[]})", true},
      {R"({"a":[1]})", R"({"a":[]})", true},
      {R"({"a":{}})", R"({"a":[]})", false},
      {"[{}]", "{}", false},
      {"[1,2]", "[2,2,2]", true},
  };
  CancelFlag idle{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container + " @> " + c.candidate);
    const JsonValue a = doc(c.container);
    const JsonValue b = doc(c.candidate);
    EXPECT_EQ(json_tree_contains_plain(a, b), c.contains);
    CancelPoll p1(&idle);
    EXPECT_EQ(*json_tree_contains(a, b, p1), c.contains);
    EXPECT_EQ(*jsonb_contains_plain(jsonb(c.container), jsonb(c.candidate)), c.contains);
    CancelPoll p2(&idle);
    EXPECT_EQ(*jsonb_contains(jsonb(c.container), jsonb(c.candidate), p2), c.contains);
  }
}

TEST(JsonContainment, NumbersCompareByTextInTreesAndByStoredValueInBytes) {
  // Unlike PostgreSQL's numeric comparison, integer 1 and real 1.0 differ.
  EXPECT_FALSE(json_tree_contains_plain(doc("1"), doc("1.0")));
  EXPECT_FALSE(*jsonb_contains_plain(jsonb("1"), jsonb("1.0")));
  EXPECT_FALSE(*jsonb_contains_plain(jsonb("[1]"), jsonb("1.0")));
  EXPECT_TRUE(*jsonb_contains_plain(jsonb("[1.50]"), jsonb("[1.5]")));
  EXPECT_TRUE(*jsonb_contains_plain(jsonb(R"({"a":1.50})"), jsonb(R"({"a":1.5})")));
  EXPECT_FALSE(json_tree_contains_plain(doc(R"({"a":1.50})"), doc(R"({"a":1.5})")));
  EXPECT_FALSE(json_tree_contains_plain(doc("[1.50]"), doc("[1.5]")));
}

TEST(JsonContainment, MalformedBytesThatTheWalkReaches) {
  EXPECT_EQ(jsonb_contains_plain(unhex(""), jsonb("1")).error().message(), "empty JSONB");
  EXPECT_EQ(jsonb_contains_plain(jsonb("[1]"), unhex("62 53 61")).error().message(), "JSONB payload truncated");
  EXPECT_EQ(jsonb_contains_plain(unhex("72 00 00"), jsonb(R"({"a":1})")).error().message(),
            "JSONB object key not string");
  // Damage in a part the walk never reaches is not noticed.
  EXPECT_TRUE(*jsonb_contains_plain(unhex("63 10 53 61"), jsonb("true")));
}

TEST(JsonContainment, TrippedFlag) {
  std::string many = "[";
  for (int i = 0; i < 300; ++i) many += std::to_string(i) + ",";
  many += "-1]";
  CancelFlag tripped{true};
  CancelPoll p1(&tripped);
  EXPECT_TRUE(json_tree_contains(doc(many), doc("[-1]"), p1).error().is_interrupted());
  CancelPoll p2(&tripped);
  EXPECT_TRUE(jsonb_contains(jsonb(many), jsonb("[-1]"), p2).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql::json
