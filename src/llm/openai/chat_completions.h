// The chat-completions wire format that OpenAI, Gemini's compatible
// endpoint and a local Ollama server share: the request body with effort
// and schema admission, the answer's first choice, tool calls (with
// recovery from the reply text when a call was required), usage and the
// descriptor. `OpenAiClient` and `OllamaClient` are thin types over this.
#pragma once

#include <expected>

#include "llm/client_descriptor.h"
#include "llm/completion_request.h"
#include "llm/completion_response.h"
#include "llm/llm_error.h"
#include "llm/openai/chat_client_config.h"

namespace roz::llm {

// Refuses (Unsupported) an effort or schema the client cannot honour.
std::expected<sql::json::JsonValue, LlmClientError> build_chat_body(const ChatClientConfig& config,
                                                                    const CompletionRequest& request);

std::expected<CompletionResponse, LlmClientError> read_chat_answer(const ChatClientConfig& config,
                                                                  const CompletionRequest& request,
                                                                  const sql::json::JsonValue& answer);

// "{base_url without trailing /}/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// `key_is_secret` is false only for a placeholder key, which may go over
// plain http to any host.
std::expected<CompletionResponse, LlmClientError> chat_complete(const ChatClientConfig& config,
                                                               const CompletionRequest& request, bool key_is_secret);

ClientDescriptor chat_descriptor(const ChatClientConfig& config);

}  // namespace roz::llm
