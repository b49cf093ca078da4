// The model proposal operator: its prompts and requests, and the rules
// that turn a reply into candidates.
#include "ai/propose.h"

#include <gtest/gtest.h>

#include "ai/run_fixture.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

using sql::json::to_json_text;
using test::tool_call;

TEST(ProposeSpan, TheFirstTopLevelBracketedSpan) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no brackets", std::nullopt},
      {"say \"{\" then [1, {\"a\": \"]\"}] and [2]", "[1, {\"a\": \"]\"}]"},
      {"} ] closers first {\"x\": [1]} tail", "{\"x\": [1]}"},
      {"[oops] {\"valid\": 1}", "[oops]"},
      {"{\"open\": [1, 2", std::nullopt},
      {"mixed {[}] kinds", "{[}]"},
      {"escaped \"\\\"{\" [\"\\\\\"]", "[\"\\\\\"]"},
  };
  for (const Case& c : cases) {
    const auto got = first_json_span(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.text;
  }
}

TEST(ProposeSpan, RepliesBecomeCandidates) {
  struct Case {
    llm::CompletionResponse reply;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {test::calls_reply({tool_call("1", "propose", R"({"n":1})"), tool_call("2", "other", R"([2])")}, "{\"n\":9}"),
       {R"({"n":1})", "[2]"}},
      {test::text_reply(R"({"candidates":[{"a":1},{"a":2},{"a":3}]})"), {R"({"a":1})", R"({"a":2})", R"({"a":3})"}},
      {test::text_reply(R"(Here: {"candidates":[{"a":1}],"note":"x"})"), {R"({"candidates":[{"a":1}],"note":"x"})"}},
      {test::text_reply(R"({"candidates":{"a":1}})"), {R"({"a":1})"}},
      {test::text_reply(R"(say "{" before [1, {"b":2}])"), {"1", R"({"b":2})"}},
      {test::text_reply(R"([oops] {"valid":1})"), {}},
      {test::text_reply(R"({"never": "closed")"), {}},
      {test::text_reply("plain prose"), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Candidate& candidate : proposed_candidates(c.reply)) {
      EXPECT_EQ(candidate.origin, "proposed");
      got.push_back(to_json_text(candidate.artifact));
    }
    EXPECT_EQ(got, c.want) << c.reply.content;
  }
}

class ProposeTest : public ::testing::Test {
 protected:
  ProposalContext context(std::vector<Elite> elites) {
    return ProposalContext{goal_, std::move(elites), AgentConfig{}.resolve_prompt(PromptId::Proposer)};
  }
  std::string user_text(const llm::CompletionRequest& r) { return std::get<llm::UserMessage>(r.messages.at(1)).text; }

  DiscoveryGoal goal_{Goal{"find x", {}, {}, std::nullopt}};
};

TEST_F(ProposeTest, ToolModeForcesTheProposeTool) {
  LlmProposer proposer(LlmProposer::Settings{});
  const auto r = proposer.propose_request(context({}));
  EXPECT_EQ(user_text(r),
            "Goal: find x\nBest-known artifacts (mutate or improve on these): []\nCall the propose tool once per "
            "candidate artifact.");
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].name, "propose");
  EXPECT_EQ(to_json_text(r.tools[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ(r.tool_choice, llm::ToolChoice::any());
  EXPECT_EQ(r.temperature, 0.9f);
  EXPECT_FALSE(r.output_schema || r.effort || r.seed || r.max_tokens);
  EXPECT_EQ(std::get<llm::SystemMessage>(r.messages.at(0)).text, context({}).system.text);

  const auto repair = proposer.repair_request(
      context({}), RejectedCandidate{"too small", test::tool_call("", "", R"({"b": [1, 2]})").arguments});
  EXPECT_EQ(user_text(repair),
            "Goal: find x\nThis candidate was REJECTED by the checker:\n{\"b\":[1,2]}\nRejection reason: too small\n"
            "Fix the specific error and call the propose tool once with a corrected candidate.");
}

TEST_F(ProposeTest, PlainJsonModeAsksForACandidatesObject) {
  LlmProposer proposer(LlmProposer::Settings{7, test::tool_call("", "", R"({"type":"integer"})").arguments, 0.5f, true});
  Elite a{1, test::tool_call("", "", R"({"x": 1})").arguments, 2.0};
  Elite b{2, sql::json::JsonValue::null(), 1.0};
  const auto r = proposer.propose_request(context({a, b}));
  EXPECT_TRUE(user_text(r).starts_with(
      "Goal: find x\nBest-known artifacts (mutate or improve on these): [{\"x\":1},null]\nImmediately output candidate "
      "objects in the required JSON schema (an object with a \"candidates\" array). Use minimal reasoning:"));
  EXPECT_TRUE(r.tools.empty());
  EXPECT_EQ(r.tool_choice, llm::ToolChoice::automatic());
  EXPECT_EQ(r.effort, llm::Effort::Low);
  EXPECT_EQ(r.max_tokens, 7u);
  EXPECT_EQ(r.temperature, 0.5f);
  ASSERT_TRUE(r.output_schema);
  EXPECT_EQ(to_json_text(*r.output_schema),
            R"({"additionalProperties":false,"properties":{"candidates":{"items":{"type":"integer"},"type":"array"}},)"
            R"("required":["candidates"],"type":"object"})");
  const auto repair = proposer.repair_request(context({}), RejectedCandidate{"r", sql::json::JsonValue::null()});
  EXPECT_TRUE(user_text(repair).ends_with(
      "Rejection reason: r\nFix the specific error and immediately output corrected candidate objects in the required "
      "JSON schema. Do NOT re-verify your fix - the external checker re-validates every candidate."));
}

TEST_F(ProposeTest, OneCompletionPerCallAndItsErrorUnchanged) {
  auto client = std::make_shared<test::ScriptedClient>(std::deque<test::Outcome>{
      test::text_reply(R"([{"a":1},{"a":2}])"), std::unexpected(llm::LlmClientError::unsupported("no schema"))});
  auto log = std::make_shared<CallLog>();
  LlmProposer proposer(LlmProposer::Settings{});
  const auto completer = [&] { return MeteredCompletion(client, AgentBudget{}, std::chrono::steady_clock::now(), log); };
  auto got = proposer.propose(context({}), completer());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
  auto failed = proposer.repair(context({}), RejectedCandidate{"r", {}}, completer());
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().llm_error());
  EXPECT_EQ(*failed.error().llm_error(), llm::LlmClientError::unsupported("no schema"));
  EXPECT_FALSE(failed.error().transient());
  EXPECT_EQ(client->calls(), 2u);
  EXPECT_EQ(log->size(), 2u);
}

TEST(ProposalErrors, TransientModelFailuresAndTheirMessages) {
  struct Case {
    ProposalError error;
    bool transient;
    std::string message;
  };
  const Case cases[] = {
      {llm::LlmClientError::http(429, "slow down", 3), true, ""},
      {llm::LlmClientError::http(503, "busy", std::nullopt), true, ""},
      {llm::LlmClientError::http(400, "bad", std::nullopt), false, ""},
      {llm::LlmClientError::transport("reset"), true, ""},
      {llm::LlmClientError::backend("odd"), false, "llm backend error: odd"},
      {ProposalError::operator_failed("no idea"), false, "proposal operator failed: no idea"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.transient(), c.transient) << c.error.message();
    if (!c.message.empty()) {
      EXPECT_EQ(c.error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace roz::ai
