// The one error type of the LLM clients.
//
// Four kinds: Unsupported (the client refused the request before sending
// anything), Backend (the exchange finished without a usable answer), Http
// (the service answered with a status outside 200..299) and Transport (no
// HTTP answer was had). Texts are made here only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roz::llm {

class LlmClientError {
 public:
  enum class Kind : std::uint8_t { Unsupported, Backend, Http, Transport };

  static LlmClientError unsupported(std::string text) { return LlmClientError(Kind::Unsupported, std::move(text)); }
  static LlmClientError backend(std::string text) { return LlmClientError(Kind::Backend, std::move(text)); }
  static LlmClientError transport(std::string text) { return LlmClientError(Kind::Transport, std::move(text)); }
  static LlmClientError http(std::uint16_t status, std::string body, std::optional<std::uint64_t> retry_after) {
    LlmClientError e(Kind::Http, std::move(body));
    e.status_ = status;
    e.retry_after_ = retry_after;
    return e;
  }

  Kind kind() const { return kind_; }
  // The payload text; for Http the (already shortened) body.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }
  std::optional<std::uint64_t> retry_after() const { return retry_after_; }

  // "unsupported_request", "backend", "http" or "transport".
  std::string_view kind_text() const;
  bool retryable() const;
  bool pre_dispatch() const { return kind_ == Kind::Unsupported; }
  std::string message() const;

  friend bool operator==(const LlmClientError&, const LlmClientError&) = default;

 private:
  LlmClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::optional<std::uint64_t> retry_after_;
};

}  // namespace roz::llm
