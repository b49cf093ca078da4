#include "llm/token_estimate.h"

#include <gtest/gtest.h>

#include "sql/json/json_reader.h"

namespace roz::llm {
namespace {

TEST(EstimateTokens, Table) {
  struct Case {
    const char* name;
    std::vector<LlmMessage> messages;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"message count wins", {UserMessage{"abc"}}, 1},
      {"bytes over four", {SystemMessage{std::string(150, 's')}, UserMessage{std::string(250, 'u')}}, 100},
      // Four two-byte characters.
      {"bytes not characters", {UserMessage{"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}, 2},
      // Name "ab" and arguments "{}": 4 bytes, one message.
      {"tool call", {AssistantMessage{"", {ToolCall{"id-not-counted", "ab", JsonValue::object()}}}}, 1},
      {"tool call arguments as compact text",
       {AssistantMessage{"xxxx", {ToolCall{"", "abcd", *sql::json::parse_json_text(R"({ "k" : [1, 2] })")}}}}, 4},
      {"tool message without its call id", {ToolMessage{std::string(100, 'i'), std::string(12, 'c'), false}}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_tokens(c.messages), c.tokens) << c.name;
}

}  // namespace
}  // namespace roz::llm
