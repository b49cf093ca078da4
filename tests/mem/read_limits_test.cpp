#include "mem/read_limits.h"

#include <gtest/gtest.h>

#include "mem/payload_json.h"
#include "json_fixture.h"

namespace roz::mem {
namespace {

TEST(ReadLimitsTest, JsonCost) {
  struct Case {
    const char* json;
    std::uint64_t cost;
  };
  const Case cases[] = {{"null", 20}, {"true", 21}, {"false", 21}, {"\"abc\"", 19},
                        {"1234", 20}, {"[]", 16},   {"{}", 16},    {"{\"a\":null}", 38}};
  for (const Case& c : cases) EXPECT_EQ(read_limits::json_cost(parse(c.json), ~0ull), c.cost) << c.json;
  // The walk stops once the cap is passed.
  EXPECT_EQ(read_limits::json_cost(parse("[1, 2, 3]"), 10), 19u);
}

TEST(ReadLimitsTest, ChargesAgainstTheInnermostScope) {
  EXPECT_TRUE(read_limits::charge_bytes(ReadLimitKind::Result, 1u << 30));
  auto scope = std::make_shared<ReadLimitScope>(10, 6);
  read_limits::ScopeGuard guard(ReadLimitKind::Result, scope);
  EXPECT_TRUE(read_limits::charge_bytes(ReadLimitKind::Materialization, 100));
  auto over = read_limits::charge_bytes(ReadLimitKind::Result, 7);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "memory read limit exceeded: item is 7 bytes, per-item limit is 6 bytes, 10 bytes remain");
  EXPECT_TRUE(read_limits::charge_bytes(ReadLimitKind::Result, 6));
  EXPECT_TRUE(read_limits::charge_bytes(ReadLimitKind::Result, 4));
  EXPECT_EQ(scope->remaining.load(), 0u);
  auto empty = read_limits::charge_bytes(ReadLimitKind::Result, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().get_if<MemoryError::ReadLimitExceeded>()->remaining, 0u);
}

TEST(ReadLimitsTest, RefusedOpenedHitIsWiped) {
  auto scope = std::make_shared<ReadLimitScope>(1000, 30);
  read_limits::ScopeGuard guard(ReadLimitKind::Materialization, scope);
  std::string text = "opened plaintext";
  JsonValue payload = parse("{\"k\":\"v\"}");
  ASSERT_FALSE(read_limits::charge_opened_hit(4, text, payload));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(payload.is_null());
  EXPECT_EQ(scope->remaining.load(), 1000u);
}

}  // namespace
}  // namespace roz::mem
