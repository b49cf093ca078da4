#include "llm/provider_factory.h"

#include "llm/claude/claude_client.h"
#include "llm/decimal.h"
#include "llm/http/transport.h"
#include "llm/mock/mock_client.h"
#include "llm/model_price.h"
#include "llm/openai/ollama_client.h"
#include "llm/openai/openai_client.h"
#include "llm/provider_env.h"
#include "sql/types/utf8.h"

namespace roz::llm {

std::uint64_t parse_timeout_secs(std::optional<std::string_view> text) {
  if (!text) return kDefaultRequestTimeoutSecs;
  return parse_u64_decimal(*text).value_or(kDefaultRequestTimeoutSecs);
}

std::expected<std::shared_ptr<LlmClient>, std::string> provider_from_env(std::string_view provider,
                                                                         std::string_view model) {
  const std::optional<std::string> timeout_text = env_text(kTimeoutVariable);
  const Transport transport = configure_transport(parse_timeout_secs(timeout_text));

  if (provider == "mock") return std::make_shared<MockLlmClient>();
  if (provider == "claude") {
    auto key = require_env("ANTHROPIC_API_KEY", provider);
    if (!key) return std::unexpected(key.error());
    return std::make_shared<ClaudeClient>(std::string(model), *std::move(key), transport);
  }
  if (provider == "openai") {
    auto key = require_env("OPENAI_API_KEY", provider);
    if (!key) return std::unexpected(key.error());
    ChatClientConfig c;
    c.model = std::string(model);
    c.base_url = env_text("OPENAI_BASE_URL").value_or(std::string(kOpenAiDefaultBaseUrl));
    c.api_key = *std::move(key);
    c.max_tokens_field = "max_completion_tokens";
    c.provider = "openai";
    c.transport = transport;
    c.request_effort = model_family(model) != 2;
    c.structured_outputs = true;
    c.priced = true;
    return std::make_shared<OpenAiClient>(std::move(c));
  }
  if (provider == "gemini") {
    auto key = require_env("GEMINI_API_KEY", provider);
    if (!key) return std::unexpected(key.error());
    ChatClientConfig c;
    c.model = std::string(model);
    c.base_url = std::string(kGeminiBaseUrl);
    c.api_key = *std::move(key);
    if (const auto effort = env_text(kGeminiEffortVariable)) {
      const std::string_view trimmed = sql::trim_unicode_whitespace(*effort);
      if (!trimmed.empty()) c.reasoning_effort = std::string(trimmed);
    }
    c.max_tokens_field = "max_tokens";
    c.provider = "gemini";
    c.transport = transport;
    c.priced = true;
    return std::make_shared<OpenAiClient>(std::move(c));
  }
  if (provider == "ollama") {
    ChatClientConfig c;
    c.model = std::string(model);
    c.base_url = env_text("OLLAMA_BASE_URL").value_or(std::string(kOllamaDefaultBaseUrl));
    c.api_key = std::string(kOllamaPlaceholderKey);
    c.max_tokens_field = "max_tokens";
    c.provider = "ollama";
    c.transport = transport;
    return std::make_shared<OllamaClient>(std::move(c));
  }
  return std::unexpected("unknown llm provider '" + std::string(provider) +
                         "' (valid: mock, claude, openai, ollama, gemini)");
}

}  // namespace roz::llm
