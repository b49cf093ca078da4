#include "ai/trace_persistence.h"

#include <gtest/gtest.h>

#include "ai/graph_fixture.h"
#include "ai/replay_client.h"
#include "llm/canonical_request.h"
#include "llm/json_fields.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

class TracePersistenceTest : public test::GraphTest {
 protected:
  std::string traces() {
    return rows(db_,
                "SELECT text_content, CAST(payload->'response' AS TEXT), CAST(payload->'cost_usd' AS TEXT), "
                "CAST(payload->'prompt' AS TEXT) FROM memory_atoms_d4_cosine WHERE kind = 'llm_trace' ORDER BY id");
  }
};

llm::CompletionRequest ask(std::string text) {
  llm::CompletionRequest r;
  r.messages.push_back(llm::UserMessage{std::move(text)});
  return r;
}

LlmCallRecord call(std::string question, std::expected<llm::CompletionResponse, llm::LlmClientError> outcome) {
  return LlmCallRecord{ask(std::move(question)), "model-a", llm::ClientDescriptor::in_process(), std::move(outcome),
                       1};
}

llm::CompletionResponse answer(std::string content, std::optional<llm::TokenUsage> usage) {
  llm::CompletionResponse r;
  r.content = std::move(content);
  r.usage = usage;
  return r;
}

TEST_F(TracePersistenceTest, EachOutcomeIsTracedInItsRecordedForm) {
  Usage usage;
  const ResolvedPrompt prompt = PromptLibrary().resolve(PromptId::Execute);
  EXPECT_TRUE(persist_llm_calls(usage, {}, prompt, *graph_, std::chrono::steady_clock::now()));
  EXPECT_EQ(usage, Usage{});
  EXPECT_EQ(traces(), "");

  llm::CompletionResponse with_tools = answer("", llm::TokenUsage{3, 4, 0.5});
  with_tools.tool_calls.push_back({"c1", "list_dir", llm::make_object({{"path", llm::text(".")}})});
  with_tools.finish_reason = llm::FinishReason::ToolUse;
  std::vector<LlmCallRecord> batch;
  batch.push_back(call("a", std::unexpected(llm::LlmClientError::unsupported("no tools"))));
  batch.push_back(call("b", with_tools));
  batch.push_back(call("c", answer("priceless", llm::TokenUsage{1, 1, std::nullopt})));
  batch.push_back(call("d", std::unexpected(llm::LlmClientError::http(429, "slow down", std::nullopt))));
  batch.push_back(call("e", answer("silent", std::nullopt)));
  const auto copy = batch;
  ASSERT_TRUE(persist_llm_calls(usage, std::move(batch), prompt, *graph_, std::chrono::steady_clock::now()));
  EXPECT_EQ(usage.tokens, 9u);
  EXPECT_FALSE(usage.tokens_available);
  EXPECT_FALSE(usage.cost_available);

  const std::string provenance =
      R"({"hash":")" + prompt.hash + R"(","node":"execute","source":"shipped_default","version":1})";
  const std::string h[] = {llm::request_hash("model-a", ask("a")), llm::request_hash("model-a", ask("b")),
                           llm::request_hash("model-a", ask("c")), llm::request_hash("model-a", ask("d")),
                           llm::request_hash("model-a", ask("e"))};
  EXPECT_EQ(traces(),
            h[0] + R"(|{"attempt":1,"error":{"kind":"unsupported_request","message":"no tools"},"pre_dispatch":true,"usage":null}|0.0|)" + provenance + ";" +
            h[1] + R"(|{"attempt":1,"content":"","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"."},"id":"c1","name":"list_dir"}],"usage":{"cost_usd":0.5,"input_tokens":3,"output_tokens":4}}|0.5|)" + provenance + ";" +
            h[2] + R"(|{"attempt":1,"content":"priceless","finish_reason":"Stop","tool_calls":[],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":1}}|null|)" + provenance + ";" +
            h[3] + R"(|{"attempt":1,"error":{"kind":"http","message":"slow down","retry_after":null,"status":429},"pre_dispatch":false,"usage":null}|null|)" + provenance + ";" +
            h[4] + R"(|{"attempt":1,"content":"silent","finish_reason":"Stop","tool_calls":[],"usage":null}|null|)" + provenance);

  // What was traced replays as the original outcome.
  for (const LlmCallRecord& r : copy) {
    const auto replayed = replay_response(trace_response(r));
    EXPECT_EQ(replayed, r.outcome) << sql::json::to_json_text(trace_response(r));
  }
}

TEST_F(TracePersistenceTest, AFailedWriteRetainsItAndEveryLaterRecord) {
  Usage usage;
  std::vector<LlmCallRecord> batch;
  for (const char* q : {"one", "two", "three"}) batch.push_back(call(q, answer(q, llm::TokenUsage{10, 1, 0.1})));
  embedder_->fail_at = 2;
  const ResolvedPrompt prompt = PromptLibrary().resolve(PromptId::Planner);
  auto r = persist_llm_calls(usage, std::move(batch), prompt, *graph_, std::chrono::steady_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to persist LLM traces (1 confirmed; 2 retained)");
  EXPECT_EQ(r.error().tag(), 31);
  const auto* failed = r.error().get_if<AgentRunError::TracePersistFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->persisted, 1u);
  EXPECT_EQ(failed->usage.tokens, 33u) << "usage covers all three calls";
  EXPECT_EQ(usage.tokens, 33u);
  EXPECT_EQ(failed->error.message(), "embedding backend error: injected");
  ASSERT_EQ(failed->retained.size(), 2u);
  EXPECT_EQ(failed->retained[0].request_hash, llm::request_hash("model-a", ask("two")));
  EXPECT_EQ(failed->retained[1].record.outcome->content, "three");
  EXPECT_EQ(failed->retained[1].prompt.text, prompt.text);
  EXPECT_EQ(failed->retained[1].prompt.hash, prompt.hash);
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine WHERE kind = 'llm_trace'"), "Integer(1)");
}

TEST_F(TracePersistenceTest, ACancelWhileWritingReadsAsTheCancelAndKeepsTheRecords) {
  using Cancel = test::FaultyEmbedder::Cancel;
  const ResolvedPrompt prompt = PromptLibrary().resolve(PromptId::Execute);
  int traced = 0;
  for (Cancel cancel : {Cancel::BeforeModel, Cancel::AfterModel, Cancel::ThenFail}) {
    auto token = std::make_shared<buffer::CancelToken>();
    db_->set_cancel(token);
    Usage usage;
    std::vector<LlmCallRecord> batch;
    for (const char* q : {"one", "two", "three"}) batch.push_back(call(q, answer(q, llm::TokenUsage{10, 1, 0.1})));
    embedder_->cancel = cancel;
    embedder_->cancel_at = embedder_->calls() + 2;
    auto r = persist_llm_calls(usage, std::move(batch), prompt, *graph_, std::chrono::steady_clock::now());
    db_->set_cancel(nullptr);
    ++traced;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the operation was cancelled");
    const auto* failed = r.error().get_if<AgentRunError::TracePersistFailed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->error.is_cancel()) << failed->error.message();
    EXPECT_EQ(failed->persisted, 1u);
    EXPECT_EQ(failed->usage.tokens, 33u);
    ASSERT_EQ(failed->retained.size(), 2u);
    EXPECT_EQ(failed->retained[0].request_hash, llm::request_hash("model-a", ask("two")));
    EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine WHERE kind = 'llm_trace'"),
              "Integer(" + std::to_string(traced) + ")");
  }
  // The handle works on: the kept records can be written now.
  std::vector<LlmCallRecord> kept;
  kept.push_back(call("two", answer("two", std::nullopt)));
  Usage usage;
  EXPECT_TRUE(persist_llm_calls(usage, std::move(kept), prompt, *graph_, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace roz::ai
