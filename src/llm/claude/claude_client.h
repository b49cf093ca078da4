// The client of the hosted Messages API ("claude").
//
// One `complete` builds one Messages body (members in ascending key order,
// as the document model holds them), posts it once and reads the answer's
// content blocks, stop reason and usage. The client never refuses a
// request: every effort and any output schema go to the service. Immutable
// after construction; shared by reference count.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "llm/http/transport.h"
#include "llm/llm_client.h"

namespace roz::llm {

inline constexpr std::string_view kClaudeMessagesUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::uint32_t kClaudeDefaultMaxTokens = 4096;

class ClaudeClient final : public LlmClient {
 public:
  // `endpoint` is the fixed service URL except where a stand-in service
  // takes its place.
  ClaudeClient(std::string model, std::string api_key, Transport transport = {},
               std::string endpoint = std::string(kClaudeMessagesUrl));

  std::expected<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_; }
  ClientDescriptor describe() const override;
  bool supports_structured_output() const override { return true; }
  std::uint64_t count_tokens(std::span<const LlmMessage> messages) const override;

 private:
  std::string model_;
  std::string api_key_;
  Transport transport_;
  std::string endpoint_;
};

// Whether a temperature is sent to `model`: not to "claude-fable-" models,
// nor to "claude-opus-4-N" with N (up to the next "-") a number above 6.
bool claude_accepts_temperature(std::string_view model);

sql::json::JsonValue build_messages_body(std::string_view model, const CompletionRequest& request);

// The answer of the service turned into a response, priced for `model`.
std::expected<CompletionResponse, LlmClientError> read_messages_answer(std::string_view model,
                                                                      const sql::json::JsonValue& answer);

}  // namespace roz::llm
