#include "mem/region_row.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

using sql::Value;

std::vector<Value> row(Value slot, Value gen) {
  std::vector<Value> r{Value::integer(1), Value::integer(4), Value::text("l2"), Value::text("m"), Value::integer(1)};
  r.push_back(std::move(slot));
  r.push_back(std::move(gen));
  return r;
}

TEST(RegionRowTest, DecodesKeySlotsStrictly) {
  auto max = decode_region_row(row(Value::integer(4294967295), Value::integer(0)));
  ASSERT_TRUE(max);
  EXPECT_EQ(*max->rsk_slot, 4294967295u);
  EXPECT_EQ(*max->rsk_gen, 0u);
  EXPECT_EQ(outcome(decode_region_row(row(Value::integer(4294967296), Value::null()))), "rsk_slot out of range");
  EXPECT_EQ(outcome(decode_region_row(row(Value::integer(-1), Value::null()))), "rsk_slot out of range");
  EXPECT_EQ(outcome(decode_region_row(row(Value::text("1"), Value::null()))), "expected integer rsk_slot, got Text(\"1\")");
  EXPECT_EQ(outcome(decode_region_row(row(Value::null(), Value::integer(-1)))), "key generation out of range");
  EXPECT_EQ(outcome(decode_region_row(row(Value::null(), Value::real(1)))), "expected integer key generation, got Real(1.0)");
  std::vector<Value> short_row(3);
  EXPECT_EQ(outcome(decode_region_row(short_row)), "region row has 3 columns, expected 7");
}

TEST(RegionRowTest, ReembedMarks) {
  const std::string full =
      R"("reembed_to_model": "m2", "reembed_to_metric": "l2", "reembed_done_through": 7, "reembed_phase": "repair")";
  struct Case {
    std::string metadata;
    std::string outcome;  // "none", "mark" or the error
  };
  const std::string bad = "memory region 3 has an incomplete or invalid re-embed mark ";
  const Case cases[] = {
      {"{}", "none"},
      {R"({"other": 1})", "none"},
      {R"({"reembed_phase": "repair"})", bad + "(reembed_to_model)"},
      {"{" + full + R"(, "reembed_to_dim": 65535})", "mark"},
      {"{" + full + R"(, "reembed_to_dim": 0})", bad + "(reembed_to_dim)"},
      {"{" + full + R"(, "reembed_to_dim": 65536})", bad + "(reembed_to_dim)"},
      {"{" + full + R"(, "reembed_to_dim": -3})", bad + "(reembed_to_dim)"},
      {"{" + full + R"(, "reembed_to_dim": 384.0})", bad + "(reembed_to_dim)"},
      {R"({"reembed_to_model": "m2", "reembed_to_dim": 8, "reembed_to_metric": "l2", "reembed_done_through": 7, "reembed_phase": "Repair"})",
       bad + "(reembed_phase)"},
      {"[1]", "memory region metadata must be a JSON object"},
      {"{", "memory region metadata is malformed JSON: "},
  };
  for (const Case& c : cases) {
    auto mark = ReembedMark::parse(c.metadata, 3);
    const std::string got = !mark ? mark.error().message() : *mark ? "mark" : "none";
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.metadata;
  }
  auto none = ReembedMark::parse(std::nullopt, 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace roz::mem::test
