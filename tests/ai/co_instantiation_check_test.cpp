#include "ai/co_instantiation_check.h"

#include <gtest/gtest.h>

#include "llm/json_fields.h"

namespace roz::ai {
namespace {

using sql::json::JsonValue;

CoInstantiationCheck first_check() {
  CoInstantiationCheck c;
  c.action_id = "abc";
  c.goal_ref = 7;
  c.self_model_ref = 9;
  c.has_provenance = true;
  c.constraints_satisfied = true;
  c.verdict = Verdict::Pass;
  c.drift_count = 3;
  c.drift_bound = 5;
  c.timestamp_micros = 1700000000000000;
  return c;
}

// Digests below were computed once with the reference b3sum tool over the
// same bytes.
TEST(CoInstantiationCheck, EncodingLayoutAndIdAgreeWithReference) {
  CoInstantiationCheck first = first_check();
  const auto bytes = encode_graph_record(first);
  ASSERT_EQ(bytes.size(), 58u);
  // The prev_hash length closes the record: eight zero bytes, nothing after.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(bytes[0], 1);  // version, little-endian
  EXPECT_EQ(bytes[4], 3);  // action_id length
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 15), "abc");
  EXPECT_EQ(graph_record_id(first), "b5b58306a4b89202490def3b16853512b6835757e762c8e2704161021b800550");

  first.this_hash = "not part of the encoding";
  EXPECT_EQ(encode_graph_record(first), bytes);

  CoInstantiationCheck second = first_check();
  second.action_id = "xyz";
  second.has_provenance = false;
  second.verdict = Verdict::Violation;
  second.drift_count = 4;
  second.timestamp_micros = 1700000000000001;
  second.prev_hash = graph_record_id(first_check());
  EXPECT_EQ(encode_graph_record(second).size(), 122u);
  EXPECT_EQ(graph_record_id(second), "8054f98bdb6445394c74c353162f6099284ea414f4667d5427720159933ccab0");

  // A reason, when given, closes the record and is covered by the id.
  CoInstantiationCheck reasoned = second;
  reasoned.reason = "unknown tool: x";
  const auto with_reason = encode_graph_record(reasoned);
  ASSERT_EQ(with_reason.size(), 122u + 8 + 15);
  EXPECT_EQ(std::string(with_reason.end() - 15, with_reason.end()), "unknown tool: x");
  EXPECT_NE(graph_record_id(reasoned), graph_record_id(second));
  auto decoded = decode_check_payload(check_payload(reasoned));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, reasoned);
  EXPECT_EQ(llm::member(check_payload(second), "reason"), nullptr);
}

TEST(CoInstantiationCheck, VerdictFollowsProvenanceConstraintsAndDrift) {
  struct Case {
    bool provenance, constraints;
    std::uint32_t count, bound;
    Verdict want;
  };
  const Case cases[] = {
      {true, true, 3, 3, Verdict::Pass},       {true, true, 4, 3, Verdict::Drift},
      {false, true, 0, 3, Verdict::Violation}, {true, false, 9, 3, Verdict::Violation},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_verdict(c.provenance, c.constraints, c.count, c.bound), c.want) << c.count << "/" << c.bound;
  }
}

TEST(CoInstantiationCheck, PayloadRoundTripsAndDecodesDefensively) {
  CoInstantiationCheck c = first_check();
  c.prev_hash = std::string(64, 'a');
  c.this_hash = graph_record_id(c);
  auto decoded = decode_check_payload(check_payload(c));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, c);

  const auto without = [&](std::string_view key) {
    auto p = check_payload(c);
    p.as_object().erase(key);
    return p;
  };
  const auto with = [&](std::string_view key, JsonValue v) {
    auto p = check_payload(c);
    p.as_object().insert_or_assign(std::string(key), std::move(v));
    return p;
  };
  struct Bad {
    JsonValue payload;
    std::string message;
  };
  const Bad bad[] = {
      {with("verdict", llm::text("Pass")), "malformed audit payload: unknown verdict 'Pass'"},
      {without("goal_ref"), "malformed audit payload: missing integer 'goal_ref'"},
      {with("self_model_ref", JsonValue::number("-1")), "malformed audit payload: missing integer 'self_model_ref'"},
      {without("action_id"), "malformed audit payload: missing string 'action_id'"},
      {JsonValue::array(), "malformed audit payload: missing string 'action_id'"},
  };
  for (const Bad& b : bad) {
    auto r = decode_check_payload(b.payload);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().message(), b.message);
    EXPECT_EQ(r.error().tag(), 17);
  }

  auto lenient = decode_check_payload(without("drift_count"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->drift_count, 0u);
  auto odd = decode_check_payload(with("version", JsonValue::number("1.5")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->version, 0u);
  auto flags = decode_check_payload(with("has_provenance", llm::text("true")));
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->has_provenance);
}

}  // namespace
}  // namespace roz::ai
