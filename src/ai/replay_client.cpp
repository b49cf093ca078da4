#include "ai/replay_client.h"

#include <limits>

#include "llm/canonical_request.h"
#include "llm/json_fields.h"
#include "mem/text_format.h"
#include "sql/json/json_number.h"

namespace roz::ai {

namespace {

using llm::LlmClientError;
using sql::json::JsonValue;

constexpr std::string_view kRecordedFailure = "recorded provider failure";

llm::FinishReason finish_reason_of(const JsonValue* value) {
  const std::string* text = llm::string_of(value);
  if (text == nullptr) return llm::FinishReason::Stop;
  if (*text == "Length") return llm::FinishReason::Length;
  if (*text == "ToolUse") return llm::FinishReason::ToolUse;
  if (*text == "Refusal") return llm::FinishReason::Refusal;
  if (*text == "ContentFilter") return llm::FinishReason::ContentFilter;
  if (*text == "Error") return llm::FinishReason::Error;
  return llm::FinishReason::Stop;
}

std::optional<std::uint32_t> token_count(const JsonValue* usage, std::string_view key) {
  const auto n = llm::unsigned_of(llm::member(usage, key));
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<llm::TokenUsage> usage_of(const JsonValue* usage) {
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const auto input = token_count(usage, "input_tokens");
  const auto output = token_count(usage, "output_tokens");
  if (!input || !output) return std::nullopt;
  llm::TokenUsage out{*input, *output, std::nullopt};
  if (const JsonValue* cost = llm::member(usage, "cost_usd"); cost != nullptr && cost->is_number()) {
    const auto value = sql::json::parse_finite_double(cost->number_text());
    if (value && !(*value < 0.0)) out.cost_usd = *value;
  }
  return out;
}

std::vector<llm::ToolCall> tool_calls_of(const JsonValue* calls) {
  std::vector<llm::ToolCall> out;
  if (calls == nullptr || !calls->is_array()) return out;
  for (const JsonValue& call : calls->as_array()) {
    const std::string* id = llm::string_of(llm::member(call, "id"));
    const std::string* name = llm::string_of(llm::member(call, "name"));
    if (id == nullptr || name == nullptr) continue;
    const JsonValue* arguments = llm::member(call, "arguments");
    out.push_back({*id, *name, arguments != nullptr ? *arguments : JsonValue::null()});
  }
  return out;
}

LlmClientError failure_of(const JsonValue& error) {
  if (!error.is_object()) return LlmClientError::backend(std::string(kRecordedFailure));
  const std::string* message = llm::string_of(llm::member(error, "message"));
  std::string text = message != nullptr ? *message : std::string(kRecordedFailure);
  const std::string* kind = llm::string_of(llm::member(error, "kind"));
  if (kind != nullptr && *kind == "http") {
    const auto status = llm::unsigned_of(llm::member(error, "status"));
    const std::uint16_t code = status && *status < 65536 ? static_cast<std::uint16_t>(*status) : 0;
    return LlmClientError::http(code, std::move(text), llm::unsigned_of(llm::member(error, "retry_after")));
  }
  if (kind != nullptr && *kind == "transport") return LlmClientError::transport(std::move(text));
  if (kind != nullptr && *kind == "unsupported_request") return LlmClientError::unsupported(std::move(text));
  return LlmClientError::backend(std::move(text));
}

}  // namespace

std::expected<llm::CompletionResponse, llm::LlmClientError> replay_response(const JsonValue& recorded) {
  if (!recorded.is_object()) return llm::CompletionResponse{};
  if (const JsonValue* error = llm::member(recorded, "error")) return std::unexpected(failure_of(*error));
  llm::CompletionResponse out;
  if (const std::string* content = llm::string_of(llm::member(recorded, "content"))) out.content = *content;
  out.tool_calls = tool_calls_of(llm::member(recorded, "tool_calls"));
  out.finish_reason = finish_reason_of(llm::member(recorded, "finish_reason"));
  out.usage = usage_of(llm::member(recorded, "usage"));
  return out;
}

ReplayClient::ReplayClient(std::string model_id, std::vector<TraceEntry> recorded) : model_id_(std::move(model_id)) {
  for (TraceEntry& e : recorded) recorded_[std::move(e.request_hash)].responses.push_back(std::move(e.response));
}

GraphResult<std::shared_ptr<ReplayClient>> ReplayClient::from_traces(const std::optional<std::string>& model_id,
                                                                      std::vector<TraceEntry> entries) {
  if (!model_id) return graph_failure(GraphError::NoTraces{});
  return std::make_shared<ReplayClient>(*model_id, std::move(entries));
}

GraphResult<std::shared_ptr<ReplayClient>> ReplayClient::from_graph(const BeliefGraph& graph) {
  auto model_id = llm_model_id(graph);
  if (!model_id) return std::unexpected(std::move(model_id.error()));
  if (!*model_id) return graph_failure(GraphError::NoTraces{});
  auto entries = load_llm_traces(graph);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return from_traces(*model_id, std::move(*entries));
}

std::expected<llm::CompletionResponse, llm::LlmClientError> ReplayClient::complete(
    const llm::CompletionRequest& request) const {
  const std::string hash = llm::request_hash(model_id_, request);
  const auto it = recorded_.find(hash);
  if (it == recorded_.end()) {
    misses_.fetch_add(1);
    return std::unexpected(LlmClientError::backend(mem::format_text("replay: no recorded response for {}", hash)));
  }
  const Recording& recording = it->second;
  const std::uint64_t turn = recording.next.fetch_add(1, std::memory_order_relaxed);
  return replay_response(recording.responses[turn % recording.responses.size()]);
}

}  // namespace roz::ai
