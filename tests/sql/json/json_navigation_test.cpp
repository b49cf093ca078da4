#include "sql/json/json_navigation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "sql/json/json_render.h"
#include "support/seed.h"

namespace roz::sql::json {
namespace {

using testing::doc;
using testing::jsonb;
using testing::unhex;

std::string walk(std::string_view text, const JsonPath& steps) {
  const JsonValue d = doc(text);
  CancelPoll poll;
  auto r = navigate_path(d, steps, poll);
  EXPECT_TRUE(r);
  const JsonValue* found = *r;
  auto copy = navigate_path_copy(d, steps);
  EXPECT_EQ(found == nullptr, !copy.has_value());
  return found ? to_json_text(*found) : "nothing";
}

std::string walk_strict(std::string_view text, const JsonPath& steps) {
  JsonValue d = doc(text);
  auto found = navigate_path_strict(d, steps);
  if (!found) return found.error().message();
  return *found ? to_json_text(**found) : "nothing";
}

TEST(JsonNavigation, LenientAndStrictWalks) {
  using S = PathStep;
  const std::string d = R"({"a":[10,20,30],"b":{"c":null}})";
  struct Case {
    JsonPath steps;
    std::string lenient;
    std::string strict;
  };
  const std::vector<Case> cases = {
      {{}, R"({"a":[10,20,30],"b":{"c":null}})", R"({"a":[10,20,30],"b":{"c":null}})"},
      {{S::key("a"), S::key("-1")}, "30", "nothing"},
      {{S::key("a"), S::key("+1")}, "20", "nothing"},
      {{S::key("a"), S::key("1")}, "20", "nothing"},
      {{S::key("a"), S::index(1)}, "20", "20"},
      {{S::key("a"), S::index(-3)}, "10", "10"},
      {{S::key("a"), S::index(3)}, "nothing", "nothing"},
      {{S::key("a"), S::index(-4)}, "nothing", "nothing"},
      {{S::key("a"), S::index(INT64_MIN)}, "nothing", "nothing"},
      {{S::key("a"), S::key("x")}, "nothing", "nothing"},
      {{S::key("a"), S::wildcard()}, "nothing", "nothing"},
      {{S::index(0)}, "nothing", "nothing"},
      {{S::key("b"), S::key("c")}, "null", "null"},
      {{S::key("b"), S::key("c"), S::key("d")}, "nothing", "nothing"},
      {{S::key("A")}, "nothing", "nothing"},
      // Pieces of {b,c} and {a,1}; a piece that is no integer fails the
      // strict walk on an array.
      {{S::text_piece("b"), S::text_piece("c")}, "null", "null"},
      {{S::text_piece("a"), S::text_piece("1")}, "20", "20"},
      {{S::text_piece("a"), S::text_piece("x")}, "nothing", "path element at position 2 is not an integer: \"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(d, c.steps), c.lenient);
    EXPECT_EQ(walk_strict(d, c.steps), c.strict);
  }
  // A piece that reads as an integer names an object member.
  EXPECT_EQ(walk(R"({"0":[5]})", {S::text_piece("0"), S::text_piece("0")}), "5");
  EXPECT_EQ(walk_strict(R"({"-1":{"+2":7}})", {S::text_piece("-1"), S::text_piece("+2")}), "7");
  EXPECT_EQ(walk_strict(R"({"0":1})", {S::index(0)}), "nothing");
  EXPECT_EQ(walk("5", {}), "5");
}

std::string found_node(const JsonbBytes& bytes, const std::expected<std::optional<JsonbRange>, JsonError>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "nothing";
  return to_json_text(*decode_jsonb_document(std::span(bytes).subspan((*r)->offset, (*r)->length)));
}

std::string at(const JsonbBytes& bytes, std::int64_t index) {
  CancelPoll poll;
  return found_node(bytes, jsonb_array_element(bytes, index, poll));
}

std::string field(const JsonbBytes& bytes, std::string_view key) {
  CancelPoll poll;
  return found_node(bytes, jsonb_object_field(bytes, key, poll));
}

TEST(JsonNavigation, LookupsInJsonbBytes) {
  const JsonbBytes arr = jsonb(R"([1,"two",[3]])");
  EXPECT_EQ(at(arr, 0), "1");
  EXPECT_EQ(at(arr, 2), "[3]");
  EXPECT_EQ(at(arr, -1), "[3]");
  EXPECT_EQ(at(arr, -3), "1");
  EXPECT_EQ(at(arr, 3), "nothing");
  EXPECT_EQ(at(arr, -4), "nothing");
  EXPECT_EQ(at(jsonb(R"({"a":1})"), 0), "nothing");
  EXPECT_EQ(at(jsonb("[]"), -1), "nothing");

  const JsonbBytes obj = jsonb(R"({"a":{"x":1},"ab":2,"b":[null]})");
  EXPECT_EQ(field(obj, "a"), R"({"x":1})");
  EXPECT_EQ(field(obj, "ab"), "2");
  EXPECT_EQ(field(obj, "b"), "[null]");
  EXPECT_EQ(field(obj, "x"), "nothing");
  EXPECT_EQ(field(obj, ""), "nothing");
  EXPECT_EQ(field(arr, "a"), "nothing");
  EXPECT_EQ(field(jsonb(R"(["a"])"), "a"), "nothing");

  // First member a:true, then a member whose key is a null node.
  const JsonbBytes odd = unhex("75 51 61 10 00 10");
  EXPECT_EQ(field(odd, "a"), "true");
  EXPECT_EQ(field(odd, "b"), "error: JSONB object key not string");
  // Damage after the element sought goes unnoticed; damage before it does not.
  const JsonbBytes cut = unhex("63 10 53 61");
  EXPECT_EQ(at(cut, 0), "true");
  EXPECT_EQ(at(cut, 1), "error: JSONB payload truncated");
  EXPECT_EQ(at(unhex(""), 0), "error: empty JSONB");
}

// Members are found by their heads in key order, and the walk stops at the
// first key above the one sought; the answers must be the tree's for every
// key, present or not, with and without a poller's token.
TEST(JsonNavigation, ObjectFieldAgreesWithTheTree) {
  const std::uint64_t seed = roz::test::storage_seed("ObjectFieldAgreesWithTheTree");
  testing::DocumentGenerator gen(seed);
  const std::vector<std::string> pieces = {"a", "b", "k", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "0"};
  const auto key = [&] {
    std::string k;
    for (int n = gen.pick(14); n > 0; --n) k += pieces[static_cast<std::size_t>(gen.pick(static_cast<int>(pieces.size())))];
    return k;
  };
  const CancelFlag clear{false};
  for (int round = 0; round < roz::test::rounds(400); ++round) {
    std::vector<JsonMember> members;
    for (int n = gen.pick(40); n > 0; --n) members.push_back({key(), gen.next(3)});
    const JsonValue tree = JsonValue::object(JsonObject::from_members(std::move(members)));
    JsonbBytes bytes;
    ASSERT_TRUE(encode_jsonb_uncancellable(tree, bytes));
    std::vector<std::string> probes;
    for (const JsonMember& m : tree.as_object()) probes.push_back(m.key);
    for (int n = 0; n < 20; ++n) probes.push_back(key());
    for (const std::string& probe : probes) {
      const JsonValue* expected = tree.as_object().find(probe);
      const std::string want = expected ? to_json_text(*expected) : "nothing";
      EXPECT_EQ(field(bytes, probe), want) << "seed " << seed << " key " << probe;
      CancelPoll polled(&clear);
      EXPECT_EQ(found_node(bytes, jsonb_object_field(bytes, probe, polled)), want) << "seed " << seed;
    }
  }
}

TEST(JsonNavigation, NodeExtent) {
  EXPECT_EQ(*jsonb_node_extent(unhex("0c 05 ff")), 2u);
  EXPECT_EQ(*jsonb_node_extent(jsonb(R"({"a":[1,2]})")), jsonb(R"({"a":[1,2]})").size());
  EXPECT_EQ(jsonb_node_extent(unhex("5d 05")).error().message(), "truncated JSONB header");
}

}  // namespace
}  // namespace roz::sql::json
