// Stand-ins for the run loop's tests: a tool with a declared permission
// set that fails its first calls on demand, a verifier with fixed answers,
// and a fixture that builds a run context over a fresh belief graph and a
// scripted client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "ai/graph_fixture.h"
#include "ai/run_context.h"
#include "ai/scripted_client.h"
#include "ai/tools/tool_registry.h"
#include "ai/verifier.h"
#include "llm/json_fields.h"
#include "sql/json/json_reader.h"

namespace roz::ai::test {

class StubTool final : public AgentTool {
 public:
  StubTool(std::string name, ToolPermissions permissions, int failures = 0,
           std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0))
      : name_(std::move(name)), permissions_(std::move(permissions)), failures_(failures), calls_(std::move(calls)) {}

  ToolDescriptor descriptor() const override {
    return ToolDescriptor{name_, "stub " + name_, llm::make_object({{"type", llm::text("object")}})};
  }
  ToolPermissions permissions() const override { return permissions_; }
  ToolResult<std::string> call(const sql::json::JsonValue&) const override {
    if (++*calls_ <= failures_) return std::unexpected(ToolError::failed(name_, "boom"));
    return name_ + " ok";
  }

 private:
  std::string name_;
  ToolPermissions permissions_;
  int failures_;
  std::shared_ptr<std::atomic<int>> calls_;
};

inline ToolPermissions writes_files() { return ToolPermissions{std::nullopt, FilesystemPermissions{{}, {"/tmp/w"}}, std::nullopt}; }
inline ToolPermissions reads_files() { return ToolPermissions{std::nullopt, FilesystemPermissions{{"/tmp/r"}, {}}, std::nullopt}; }
inline ToolPermissions runs_commands() { return ToolPermissions{std::nullopt, std::nullopt, ExecPermissions{{"ls"}, "/", 10}}; }

// Fixed answers; an unset answer is a VerifierError.
class StubVerifier final : public Verifier {
 public:
  std::optional<bool> verdict;
  std::optional<Attestation> attested = Attestation{"checker", "1"};
  mutable int verify_calls = 0;

  VerifierResult<Judgement> verify(const CheckRequest&) const override {
    ++verify_calls;
    if (!verdict) return std::unexpected(VerifierError{"crashed"});
    return Judgement{*verdict, ""};
  }
  VerifierResult<ScoreVerdict> score(const CheckRequest&) const override { return ScoreVerdict{}; }
  std::optional<Attestation> attestation() const override { return attested; }
  VerifierResult<bool> cross_check(const CheckRequest&) const override { return true; }
};

inline llm::ToolCall tool_call(std::string id, std::string name, std::string_view arguments = "{}") {
  auto parsed = sql::json::parse_json_text(arguments);
  EXPECT_TRUE(parsed) << arguments;
  return llm::ToolCall{std::move(id), std::move(name), parsed ? *parsed : sql::json::JsonValue::object()};
}

inline llm::CompletionResponse calls_reply(std::vector<llm::ToolCall> calls, std::string content = "") {
  llm::CompletionResponse r = reply(std::move(content), llm::TokenUsage{1, 1, 0.0});
  r.tool_calls = std::move(calls);
  r.finish_reason = llm::FinishReason::ToolUse;
  return r;
}

inline llm::CompletionResponse text_reply(std::string content) {
  return reply(std::move(content), llm::TokenUsage{1, 1, 0.0});
}

class RunTest : public GraphTest {
 protected:
  // A context over the fixture's graph, answered by `script`; recall off.
  RunContext context(std::deque<Outcome> script) {
    client_ = std::make_shared<ScriptedClient>(std::move(script));
    RunContext c;
    c.client = client_;
    c.graph = shared_graph();
    c.tools = registry_;
    c.config.recall_context_k = 0;
    return c;
  }
  std::shared_ptr<const BeliefGraph> shared_graph() {
    return std::shared_ptr<const BeliefGraph>(graph_.get(), [](const BeliefGraph*) {});
  }
  std::string count(std::string_view kind) {
    return rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine WHERE kind = '" + std::string(kind) + "'");
  }

  std::shared_ptr<ScriptedClient> client_;
  std::shared_ptr<ToolRegistry> registry_ = std::make_shared<ToolRegistry>();
};

}  // namespace roz::ai::test
