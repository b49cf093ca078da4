// The only place where LLM clients are built: a provider name and a model
// id become a ready client, with keys, base URLs, the request time-out and
// Gemini's fixed reasoning effort read from the environment. Nothing goes
// over the network here; a wrong key or an unreachable URL shows at the
// first `complete`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/llm_client.h"

namespace roz::llm {

inline constexpr const char* kTimeoutVariable = "KESTRIX_AI_LLM_TIMEOUT_SECS";
inline constexpr const char* kGeminiEffortVariable = "KESTRIX_GEMINI_REASONING_EFFORT";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai";

// An optional "+" and decimal digits within 64 bits; anything else (absent
// included) is the default of 120 seconds. 0 is a valid time-out.
std::uint64_t parse_timeout_secs(std::optional<std::string_view> text);

// The error is a plain message naming the provider (and the missing
// variable).
std::expected<std::shared_ptr<LlmClient>, std::string> provider_from_env(std::string_view provider,
                                                                         std::string_view model);

}  // namespace roz::llm
