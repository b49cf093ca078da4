#include "sql/json/gin_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json_test_util.h"
#include "sql/json/json_operators.h"
#include "sql/json/json_render.h"
#include "support/seed.h"

namespace roz::sql::json {
namespace {

using testing::hex;

std::string show(const GinLookup& lookup) {
  std::string out;
  for (const auto& group : lookup) {
    out += "[";
    for (std::size_t i = 0; i < group.size(); ++i) out += (i ? "|" : "") + hex(group[i]);
    out += "]";
  }
  return out;
}

TEST(GinLookup, Containment) {
  struct Case {
    const char* constant;
    std::uint8_t op_class;
    const char* lookup;
  };
  const Case cases[] = {
      // Member names are left out under jsonb_ops.
      {R"({"a":1})", kJsonbOps, "[02 61 00 31]"},
      {R"({"a":{"b":[true]}})", kJsonbOps, "[03 74 72 75 65]"},
      {R"({"a":1})", kJsonbPathOps, "[d5 81 37 1d]"},
      // Nothing to narrow down: every row is a candidate.
      {"{}", kJsonbOps, ""},
      {R"({"a":{}})", kJsonbOps, ""},
      {R"({"a":{}})", kJsonbPathOps, ""},
      {R"("x")", kJsonbOps, ""},
  };
  for (const Case& c : cases) {
    auto lookup = gin_containment_lookup(Value::json(c.constant), c.op_class, nullptr);
    ASSERT_TRUE(lookup.has_value()) << c.constant;
    EXPECT_EQ(show(*lookup), c.lookup) << c.constant;
  }
  EXPECT_TRUE(gin_containment_lookup(Value::null(), kJsonbOps, nullptr)->empty());
  EXPECT_FALSE(gin_containment_lookup(Value::text("{}"), kJsonbOps, nullptr).has_value());
  EXPECT_EQ(single_term_groups(GinLookup{{{1}}, {{2}}}), (std::vector<GinTerm>{{1}, {2}}));
  EXPECT_FALSE(single_term_groups(GinLookup{{{1}, {2}}}).has_value());
  EXPECT_FALSE(single_term_groups(GinLookup{{}}).has_value());
}

TEST(GinLookup, KeyTests) {
  struct Case {
    GinKeyTest test;
    Value keys;
    const char* lookup;
  };
  const Case cases[] = {
      {GinKeyTest::HasKey, Value::text("k"), "[01 6b|03 6b]"},
      {GinKeyTest::HasAnyKey, Value::json(R"(["a","b"])"), "[01 61|01 62]"},
      {GinKeyTest::HasAllKeys, Value::json(R"(["a","b"])"), "[01 61][01 62]"},
      // No keys: ?| holds for no row, ?& for every one.
      {GinKeyTest::HasAnyKey, Value::json("[]"), "[]"},
      {GinKeyTest::HasAllKeys, Value::json("[]"), ""},
  };
  for (const Case& c : cases) {
    auto lookup = gin_key_lookup(c.test, c.keys, kJsonbOps, nullptr);
    ASSERT_TRUE(lookup.has_value() && lookup->has_value()) << c.lookup;
    EXPECT_EQ(show(**lookup), c.lookup);
  }
  EXPECT_FALSE(gin_key_lookup(GinKeyTest::HasKey, Value::text("k"), kJsonbPathOps, nullptr)->has_value());
  EXPECT_FALSE(gin_key_lookup(GinKeyTest::HasKey, Value::integer(1), kJsonbOps, nullptr)->has_value());
}

// A copy of part of the document: members and elements dropped at random,
// so the document contains it.
JsonValue part_of(const JsonValue& v, testing::DocumentGenerator& gen) {
  if (v.is_object()) {
    std::vector<JsonMember> kept;
    for (const JsonMember& m : v.as_object()) {
      if (gen.pick(3) != 0) kept.push_back({m.key, part_of(m.value, gen)});
    }
    return JsonValue::object(JsonObject::from_members(std::move(kept)));
  }
  if (v.is_array()) {
    JsonArray kept;
    for (const JsonValue& e : v.as_array()) {
      if (gen.pick(3) != 0) kept.push_back(part_of(e, gen));
    }
    return JsonValue::array(std::move(kept));
  }
  return v;
}

bool satisfied(const GinLookup& lookup, const std::vector<GinTerm>& row_terms) {
  return std::all_of(lookup.begin(), lookup.end(), [&](const std::vector<GinTerm>& group) {
    return std::any_of(group.begin(), group.end(), [&](const GinTerm& term) {
      return std::binary_search(row_terms.begin(), row_terms.end(), term);
    });
  });
}

// Every row that satisfies a condition is a candidate of its lookup, for
// JSON and JSONB rows and both operator classes.
TEST(GinLookup, CandidatesIncludeEveryMatch) {
  const std::uint64_t seed = roz::test::storage_seed("GinLookup.CandidatesIncludeEveryMatch");
  testing::DocumentGenerator gen(seed);
  int matches = 0;
  for (int round = 0; round < roz::test::rounds(3000); ++round) {
    const JsonValue stored = gen.next();
    JsonValue constant = gen.pick(4) == 0 ? gen.next() : part_of(stored, gen);
    if (stored.is_array() && !stored.as_array().empty() && gen.pick(4) == 0) constant = stored.as_array().front();
    std::string stored_text, constant_text;
    write_json_compact(stored, stored_text);
    write_json_compact(constant, constant_text);
    for (bool binary : {false, true}) {
      const Value row = binary ? Value::jsonb(testing::jsonb(stored_text)) : Value::json(stored_text);
      const Value query = binary ? Value::jsonb(testing::jsonb(constant_text)) : Value::json(constant_text);
      auto contains = eval_json_operator(JsonOperator::Contains, row, query, nullptr);
      ASSERT_TRUE(contains.has_value());
      if (!contains->as_boolean()) continue;
      ++matches;
      for (std::uint8_t op_class : {kJsonbOps, kJsonbPathOps}) {
        auto lookup = gin_containment_lookup(query, op_class, nullptr);
        auto row_terms = jsonb_gin_keys(row, op_class, nullptr);
        ASSERT_TRUE(lookup.has_value() && row_terms.has_value());
        EXPECT_TRUE(satisfied(*lookup, *row_terms)) << stored_text << " @> " << constant_text << " seed " << seed;
      }
    }
    // Key tests on a key the document may hold.
    std::string key = "a";
    if (stored.is_object() && !stored.as_object().empty()) key = stored.as_object().begin()->key;
    if (stored.is_array() && !stored.as_array().empty() && stored.as_array().back().is_string()) {
      key = stored.as_array().back().as_string();
    }
    const Value row = Value::json(stored_text);
    const struct {
      JsonOperator op;
      GinKeyTest test;
      Value keys;
    } tests[] = {{JsonOperator::HasKey, GinKeyTest::HasKey, Value::text(key)},
                 {JsonOperator::HasAnyKey, GinKeyTest::HasAnyKey, Value::array({Value::text("b"), Value::text(key)})},
                 {JsonOperator::HasAllKeys, GinKeyTest::HasAllKeys, Value::array({Value::text(key)})}};
    for (const auto& t : tests) {
      auto holds = eval_json_operator(t.op, row, t.keys, nullptr);
      ASSERT_TRUE(holds.has_value());
      if (!holds->as_boolean()) continue;
      auto lookup = gin_key_lookup(t.test, t.keys, kJsonbOps, nullptr);
      auto row_terms = jsonb_gin_keys(row, kJsonbOps, nullptr);
      ASSERT_TRUE(lookup.has_value() && lookup->has_value() && row_terms.has_value());
      EXPECT_TRUE(satisfied(**lookup, *row_terms)) << stored_text << " key " << key << " seed " << seed;
    }
  }
  EXPECT_GT(matches, roz::test::rounds(3000) / 2);
}

}  // namespace
}  // namespace roz::sql::json
